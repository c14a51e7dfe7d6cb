#!/usr/bin/env bash
# Start-up cost of `velmor version` and `velmor --help` next to /bin/true and
# `git --version`, measured in one hyperfine run so the ratios are comparable.
# Usage: bench/startup.sh [path/to/velmor]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/velmor}
[ -x "$bin" ] || { echo "build first: $bin not found" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
  -n true /bin/true \
  -n git "git --version" \
  -n version "$bin version" \
  -n help "$bin --help" >/dev/null

python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<10}{'mean':>12}{'/true':>10}{'/git':>10}")
for name, mean in r.items():
    print(f"{name:<10}{mean*1e3:>10.3f}ms{mean/r['true']:>10.1f}{mean/r['git']:>10.2f}")
PY
