#!/usr/bin/env bash
# Reading a settings.yaml of 100,000 short keys (block style, under the
# 1 MiB cap): `velmor whoami` without a login, which reads and settles the
# settings and asks no service, next to a plain parse of the same file by
# PyYAML on libyaml, in one hyperfine run so the two are comparable.
# Target: no slower than the plain parse (1.0x).
# Usage: bench/settings_keys.sh [--quick] [build-dir|path/to/velmor]
# --quick times 8 runs instead of 20.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20
if [ "${1:-}" = --quick ]; then
  runs=8
  shift
fi
bin=${1:-build/velmor}
[ -d "$bin" ] && bin=$bin/velmor
bin=$(realpath "$bin")
[ -x "$bin" ] || { echo "build first: $bin not found" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
python3 -c 'import yaml; assert yaml.__with_libyaml__' 2>/dev/null ||
  { echo "PyYAML with libyaml is missing (python3-yaml)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/config"
python3 - "$work/config/settings.yaml" <<'PY'
import sys
digits = "0123456789abcdefghijklmnopqrstuvwxyz"
def b36(n):
    s = ""
    while True:
        s = digits[n % 36] + s
        n //= 36
        if n == 0:
            return s
with open(sys.argv[1], "w") as f:
    f.write("profile: default\n")
    for i in range(100000):
        f.write(f"k{b36(i)}:\n")
PY
size=$(stat -c %s "$work/config/settings.yaml")
echo "settings.yaml: 100000 keys, $size bytes"

out="$work/result.json"
env -i PATH=/usr/bin:/bin HOME="$work" VELMOR_CONFIG_DIR="$work/config" VELMOR_API_URL=http://127.0.0.1:9/api \
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$out" \
  -n velmor "$bin whoami" \
  -n pyyaml "python3 -c 'import yaml; yaml.load(open(\"$work/config/settings.yaml\"), Loader=yaml.CSafeLoader)'" \
  >/dev/null

python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<10}{'mean':>12}{'/pyyaml':>10}")
for name, mean in r.items():
    print(f"{name:<10}{mean*1e3:>10.1f}ms{mean/r['pyyaml']:>10.2f}")
v, p = r["velmor"], r["pyyaml"]
print(f"ROW\tsettings.yaml of 100,000 keys: whoami / PyYAML parse\t{v*1e3:.1f}ms\t{p*1e3:.1f}ms\t{v/p:.2f}\t<=1.0")
PY
