#!/usr/bin/env bash
# Reading a settings.yaml of 100,000 short keys (block style, under the
# 1 MiB cap): `velmor whoami` without a login, which reads and settles the
# settings and asks no service, next to a plain parse of the same file by
# PyYAML on libyaml, in one hyperfine run so the two are comparable.
# Usage: bench/settings_keys.sh [path/to/velmor]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/velmor}")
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
  hyperfine -N --warmup 3 --runs 20 --export-json "$out" \
  -n velmor "$bin whoami" \
  -n pyyaml "python3 -c 'import yaml; yaml.load(open(\"$work/config/settings.yaml\"), Loader=yaml.CSafeLoader)'" \
  >/dev/null

python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<10}{'mean':>12}{'/pyyaml':>10}")
for name, mean in r.items():
    print(f"{name:<10}{mean*1e3:>10.1f}ms{mean/r['pyyaml']:>10.2f}")
PY
