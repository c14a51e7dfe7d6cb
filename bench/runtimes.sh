#!/usr/bin/env bash
# Installed runtimes against what the same work costs with standard tools:
#  - Check of a global command installed from the built `velmor`
#    (stripped), median of runs in the driver's process, beside the
#    hashing share of `openssl dgst -sha256` of it (its median less that
#    of `openssl version`, the tool's start): target at most 1.2x;
#  - Apply of that release side by side from the downloads endpoint (the
#    driver's stand-in, a process of its own) beside `curl` of the
#    manifest and the archive, `openssl dgst -sha256` of the archive and
#    `tar -xzf`: target at most 1.5x; and Apply's peak memory beside the
#    archive + the executable + 16 MiB: target at most 1.0x;
#  - the launcher and the hook fan-out (bench/runtimes_launch.sh).
# Usage: bench/runtimes.sh [--quick] [build-dir]   (default build-bench)
# --quick (under a minute): fewer runs. Each target is also printed as a ROW
# line for bench/all.sh.
#
# More measures: add a section function below and call it at the end; it
# finds the tree in $build, scratch space in $work, the release executable
# in $exe with its version $version, and prints its targets with `row`.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
runs=20
[ "$quick" = 1 ] && runs=5
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor-runtimes-bench velmor >/dev/null
drv="$build/bench/velmor-runtimes-bench"
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-runtimes.XXXXXX")
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# ROW<TAB>measure<TAB>ours<TAB>reference<TAB>ratio<TAB>target; times in ms.
row() { # measure ours reference target [unit]
  awk -v m="$1" -v o="$2" -v r="$3" -v t="$4" -v u="${5:-ms}" \
    'BEGIN { printf "ROW\t%s\t%.1f%s\t%.1f%s\t%.2f\t%s\n", m, o, u, r, u, o / r, t }'
}
# Median milliseconds of each command of a hyperfine export, in order: the
# machine is shared, and a burst of other work moves a mean.
medians() { python3 -c 'import json,sys; [print("%.2f" % (r["median"]*1000)) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }

version=2026.11.20.1
exe="$work/velmor"
strip -o "$exe" "$build/velmor"
echo "release executable: $(stat -c %s "$exe") bytes"

check_section() {
  local home="$work/check-home"
  mkdir -p "$home/.local/bin" "$home/.local/share/velmor"
  cp "$exe" "$home/.local/bin/velmor"
  # The global command's record as installing the release writes it.
  python3 bench/bench_state.py installation "$home/.local/bin/velmor" "$version" \
    "$home/.local/share/velmor/installation.json"
  [ "$("$drv" check "$home" "$version")" = ready ] || { echo "check: not ready" >&2; exit 1; }
  local ours
  ours=$("$drv" check "$home" "$version" "$runs")
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/check.json" \
    "openssl dgst -sha256 $home/.local/bin/velmor" "openssl version" >/dev/null
  mapfile -t m < <(medians "$work/check.json")
  local ref
  ref=$(awk -v a="${m[0]}" -v b="${m[1]}" 'BEGIN { printf "%.2f", a - b }')
  echo "Check ${ours} ms; openssl dgst -sha256 ${m[0]} ms, of which its start ${m[1]} ms"
  row "Check of the global command / openssl dgst -sha256 (hashing)" "$ours" "$ref" "<=1.2"
}

apply_section() {
  "$drv" serve "$exe" "$version" >"$work/serve.out" &
  server=$!
  for _ in $(seq 300); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
  local url digest
  read -r url digest <"$work/serve.out"
  local dir="$url/releases/$version"
  local archive="velmor_${version}_linux_amd64.tar.gz"
  curl -sf "$dir/$archive?download=1" -o "$work/archive.tgz"
  echo "archive: $(stat -c %s "$work/archive.tgz") bytes"
  local home="$work/apply-home"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/apply.json" \
    --prepare "sh -c 'rm -rf $home $work/ref && mkdir $home'" \
    "$drv apply $home $url $digest $version" \
    "sh -c 'mkdir -p $work/ref && curl -sf -A Velmor-CLI-Updater $dir/release-manifest.json -o $work/ref/m.json && curl -sf -A Velmor-CLI-Updater $dir/$archive?download=1 -o $work/ref/a.tgz && openssl dgst -sha256 $work/ref/a.tgz >/dev/null && tar -xzf $work/ref/a.tgz -C $work/ref'" \
    >/dev/null
  mapfile -t m < <(medians "$work/apply.json")
  echo "Apply side by side ${m[0]} ms, curl + openssl dgst + tar -xzf ${m[1]} ms"
  row "Apply side by side / curl + openssl dgst + tar -xzf" "${m[0]}" "${m[1]}" "<=1.5"

  rm -rf "$home" && mkdir "$home"
  local peak bound
  peak=$( { /usr/bin/time -f '%M' "$drv" apply "$home" "$url" "$digest" "$version" >/dev/null; } 2>&1 | tail -1)
  bound=$(( ($(stat -c %s "$work/archive.tgz") + $(stat -c %s "$exe")) / 1024 + 16384 ))
  echo "Apply peak memory ${peak} KiB, archive + executable + 16 MiB ${bound} KiB"
  row "Apply peak memory / archive + executable + 16 MiB" "$((peak / 1024))" "$((bound / 1024))" "<=1.0" MiB
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}

check_section
apply_section
# The launcher and the hook fan-out (bench/runtimes_launch.sh).
source bench/runtimes_launch.sh
runtimes_launch_rows
