#!/usr/bin/env bash
# Every benchmark of this folder in its quick form (each script's --quick),
# or with --full in its full form, and one table of the targets they check, from the lines they print as
#   ROW<TAB>measure<TAB>ours<TAB>reference<TAB>ratio<TAB>target[<TAB>prescribed process: ...]
# (the last field on a row that only a process the program must start
# keeps over its target: listed as such, not counted as over).
# Builds what the scripts need once, in a Release-like tree (RelWithDebInfo:
# -O2, as shipped), and hands that tree to each. A script without --quick
# is left out; one that prints no ROW line still runs. Each script's whole
# output is kept in <build-dir>/bench-logs/.
# Usage: bench/all.sh [--full] [build-dir]   (default build-bench)
#   BENCH_JOBS: build jobs (default 3); BENCH_TIMEOUT: seconds per script
#   (default 600, 1800 with --full).
set -euo pipefail
cd "$(dirname "$0")/.."
form=(--quick)
if [ "${1:-}" = --full ]; then
  form=()
  shift
fi
build=${1:-build-bench}
jobs=${BENCH_JOBS:-3}
limit=${BENCH_TIMEOUT:-$([ ${#form[@]} = 0 ] && echo 1800 || echo 600)}

flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON)
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null

scripts=()
for s in bench/*.sh; do
  [ "$s" = bench/all.sh ] && continue
  # Helpers the scripts source are not executable.
  [ -x "$s" ] || continue
  if grep -q -- '--quick' "$s"; then
    scripts+=("$s")
  else
    echo "skipped $s: no --quick" >&2
  fi
done

# The targets the scripts build for themselves (ninja -C "$build" ...),
# built here once; those the tree does not have are left to their script.
known=$(ninja -C "$build" -t targets all | cut -d: -f1)
targets=(velmor)
for s in "${scripts[@]}"; do
  for t in $(sed -n 's/.*ninja -C "\$build" \([^>|;]*\).*/\1/p' "$s"); do
    grep -qxF -- "$t" <<<"$known" && targets+=("$t")
  done
done
mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
echo "building ${targets[*]} in $build" >&2
if ! ninja -C "$build" -j "$jobs" "${targets[@]}" >"$build/bench-build.log" 2>&1; then
  grep -A 12 '^FAILED' "$build/bench-build.log" >&2 || tail -n 20 "$build/bench-build.log" >&2
  exit 1
fi

logs=$build/bench-logs
mkdir -p "$logs"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
failed=0
for s in "${scripts[@]}"; do
  name=$(basename "$s" .sh)
  start=$(date +%s)
  if timeout "$limit" "$s" "${form[@]}" "$build" >"$logs/$name.log" 2>&1; then
    status=ok
  else
    status="failed ($?)"
    failed=1
  fi
  n=$(grep -c $'^ROW\t' "$logs/$name.log" || true)
  grep $'^ROW\t' "$logs/$name.log" >>"$rows" || true
  printf '%-22s %-12s %4ds  %d rows\n' "$name" "$status" $(($(date +%s) - start)) "$n" >&2
  [ "$status" = ok ] || tail -n 5 "$logs/$name.log" | sed 's/^/    /' >&2
done

python3 - "$rows" <<'PY'
import re, sys
# A sixth field notes a row whose target the program cannot meet while it
# must start a prescribed process (such as `env` in a hook line): such a
# row is listed as that, not counted as over.
rows = [line.rstrip("\n").split("\t")[1:7] for line in open(sys.argv[1]) if line.count("\t") >= 5]
notes = [r[5] if len(r) > 5 else "" for r in rows]
rows = [r[:5] for r in rows]
def verdict(ratio, target):
    m = re.fullmatch(r"\s*(<=|<|>=|>)\s*([0-9.]+)\s*", target)
    try:
        r = float(ratio)
    except ValueError:
        return "?"
    if not m:
        return "?"
    op, bound = m.group(1), float(m.group(2))
    ok = {"<=": r <= bound, "<": r < bound, ">=": r >= bound, ">": r > bound}[op]
    return "met" if ok else "over"
head = ["measure", "ours", "reference", "ratio", "target", ""]
table = []
for r, note in zip(rows, notes):
    v = verdict(r[3], r[4])
    table.append(r + [note if v == "over" and note.startswith("prescribed") else v])
widths = [max(len(x[i]) for x in [head] + table) for i in range(6)]
fmt = lambda x: "  ".join(x[i].ljust(widths[i]) if i == 0 else x[i].rjust(widths[i]) for i in range(6)).rstrip()
print(fmt(head))
for r in table:
    print(fmt(r))
prescribed = sum(1 for r in table if r[5].startswith("prescribed"))
over = sum(1 for r in table if r[5] != "met") - prescribed
print(f"{len(table)} targets, {len(table) - over - prescribed} met, {over} over or unreadable, "
      f"{prescribed} over only by a prescribed process")
PY
exit "$failed"
