#!/usr/bin/env bash
# Artifact model throughput next to reference tools, in one run:
#   - Verify of a 256 MiB file source against `openssl dgst -sha256` and
#     `-sha512` over the same warm file (target: 1.1x at most);
#   - DecodeArtifactConfig of a 1 MiB config (8,000 entries) against one
#     plain parse by the kit's JSON reader (3x at most);
#   - manifest Parse of a 1 MiB ziruvovod.yaml against a bare libyaml event
#     scan (3x at most);
#   - hostile 1 MiB inputs (100,000 keys in one mapping or object, deep
#     nesting) against the plain case (2x at most).
# Prints times, ratios and peak memory (KiB).
# Usage: bench/artifact.sh [--quick] [build-dir]
# --quick: a 64 MiB file, three runs, five rounds per document case.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=256 runs=5 rounds=15
if [ "${1:-}" = --quick ]; then
  mib=64 runs=3 rounds=5
  shift
fi
build=${1:-build}
ninja -C "$build" artifact_bench >/dev/null
drv="$build/bench/artifact_bench"
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
blob="$work/blob"
head -c $((mib << 20)) /dev/urandom >"$blob"
cat "$blob" >/dev/null  # warm
d256="sha256:$(openssl dgst -sha256 -r "$blob" | cut -d' ' -f1)"
d512="sha512:$(openssl dgst -sha512 -r "$blob" | cut -d' ' -f1)"

hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/verify.json" \
  -n verify-sha256 "$drv verify $blob $d256" \
  -n openssl-sha256 "openssl dgst -sha256 $blob" \
  -n verify-sha512 "$drv verify $blob $d512" \
  -n openssl-sha512 "openssl dgst -sha512 $blob" >/dev/null

peak() {  # peak KiB of a command
  if [ -x /usr/bin/time ]; then /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; else echo "?"; fi
}
vpeak256=$("$drv" verify "$blob" "$d256" | cut -d' ' -f3)
opeak256=$(peak openssl dgst -sha256 "$blob")

cases=(config config-json config-wide config-deep manifest manifest-yaml manifest-wide manifest-deep)
# The document cases are ratios of one another: all run on one processor,
# as on a machine whose cores differ in speed a case and the case it is
# measured against could otherwise land on a fast and a slow one.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
for c in "${cases[@]}"; do taskset -c "$cpu" "$drv" "$c" "$rounds"; done >"$work/cases.txt"

python3 - "$work/verify.json" "$work/cases.txt" "$vpeak256" "$opeak256" "$mib" <<'PY'
import json, sys
v = {r["command"]: r["median"] * 1e3 for r in json.load(open(sys.argv[1]))["results"]}
c = {}
for line in open(sys.argv[2]):
    name, ms, kib, size = line.split()
    c[name] = (float(ms), int(kib), int(size))
print(f"{'case':<34}{'median':>12}{'ratio':>8}{'limit':>7}{'peak KiB':>10}")
rows = []
def row(label, ms, ratio, limit, kib):
    flag = "" if ratio <= limit else "  over"
    print(f"{label:<34}{ms:>10.2f}ms{ratio:>8.2f}{limit:>7.1f}{kib:>10}{flag}")
    rows.append(f"ROW\tartifact: {label}\t{ms:.2f}ms\t{ms / ratio:.2f}ms\t{ratio:.2f}\t<={limit:g}")
mib = sys.argv[5]
row(f"verify {mib} MiB sha256 / openssl", v["verify-sha256"], v["verify-sha256"] / v["openssl-sha256"], 1.1, sys.argv[3])
print(f"{'  openssl dgst -sha256':<34}{v['openssl-sha256']:>10.2f}ms{'':>15}{sys.argv[4]:>10}")
row(f"verify {mib} MiB sha512 / openssl", v["verify-sha512"], v["verify-sha512"] / v["openssl-sha512"], 1.1, "")
print(f"{'  openssl dgst -sha512':<34}{v['openssl-sha512']:>10.2f}ms")
row("config 1 MiB / kit JSON parse", c["config"][0], c["config"][0] / c["config-json"][0], 3, c["config"][1])
print(f"{'  kit JSON parse':<34}{c['config-json'][0]:>10.2f}ms{'':>15}{c['config-json'][1]:>10}")
row("config 100k keys / config", c["config-wide"][0], c["config-wide"][0] / c["config"][0], 2, c["config-wide"][1])
row("config deep nesting / config", c["config-deep"][0], c["config-deep"][0] / c["config"][0], 2, c["config-deep"][1])
row("manifest 1 MiB / libyaml scan", c["manifest"][0], c["manifest"][0] / c["manifest-yaml"][0], 3, c["manifest"][1])
print(f"{'  libyaml event scan':<34}{c['manifest-yaml'][0]:>10.2f}ms{'':>15}{c['manifest-yaml'][1]:>10}")
row("manifest 100k keys / manifest", c["manifest-wide"][0], c["manifest-wide"][0] / c["manifest"][0], 2, c["manifest-wide"][1])
row("manifest deep nesting / manifest", c["manifest-deep"][0], c["manifest-deep"][0] / c["manifest"][0], 2, c["manifest-deep"][1])
print("\n".join(rows))
PY
