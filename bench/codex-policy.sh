#!/usr/bin/env bash
# The Codex reviewer policy over a 1 MiB config.toml (projects, MCP
# servers, hook arrays, comments, and an auto_review table whose
# extra_policy is a multi-line string): inspectCodexReviewPolicy, and the
# policy patch (decode the current policy, merge, change the string in
# place), each against one tomllib load of the same file in python3;
# target at most 1x for both. Medians.
# Usage: bench/codex-policy.sh [--quick] [build-dir]   (a Release-like tree)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=30
if [ "${1:-}" = "--quick" ]; then
  runs=7
  shift
fi
build=${1:-build}
ninja -C "$build" velmor-codex-policy-bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/codex"
python3 - "$work/codex/config.toml" <<'PY'
import sys
parts = ['# Codex configuration\nmodel = "gpt-5"\napproval_policy = "on-request"\n\n']
i = 0
while sum(map(len, parts)) < (1 << 20) - 4096:
    parts.append(f'# project {i}\n[projects."/home/user/src/project-{i}"]\ntrust_level = "trusted"\n\n')
    parts.append(f'[mcp_servers.server{i}]\ncommand = "npx"\nargs = ["-y", "@acme/server-{i}", "--port", "{4000 + i % 1000}"]  # pinned\n'
                 f'env = {{ TOKEN_FILE = \'/home/user/.secrets/{i}\', RETRIES = 3 }}\n\n')
    parts.append(f'[[hooks.PreToolUse]]\nmatcher = "Bash"\n[[hooks.PreToolUse.hooks]]\ntype = "command"\ncommand = """\n/usr/local/bin/check-{i} \\\n  --strict\n"""\ntimeout = 30\n\n')
    i += 1
parts.append('[auto_review]\nenabled = true\nextra_policy = """\nKeep secrets out of logs.\nNever push to main.\n"""\n')
open(sys.argv[1], "w").write("".join(parts))
PY
out=$("$build/velmor-codex-policy-bench" "$work/codex" "$runs")
ref=$(python3 - "$work/codex/config.toml" "$runs" <<'PY'
import sys, time, tomllib
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    start = time.perf_counter()
    with open(path, "rb") as f:
        tomllib.load(f)
    times.append((time.perf_counter() - start) * 1e6)
times.sort()
print(f"{times[len(times) // 2]:.1f}")
PY
)
python3 - "$out" "$ref" <<'PY'
import sys
kv = dict(p.split("=") for p in sys.argv[1].split())
ref = float(sys.argv[2])
print(f"config.toml:        {int(kv['bytes'])} bytes (state {kv['state']})")
print(f"tomllib load:       {ref / 1000:9.2f} ms (median)")
rows = []
for name, key in [("inspectCodexReviewPolicy", "inspect_us"), ("policy patch", "patch_us")]:
    v = float(kv[key])
    print(f"{name + ':':19} {v / 1000:9.2f} ms = {v / ref:.3f}x tomllib (target 1x)")
    rows.append((f"{name} 1MiB config.toml", f"{v / 1000:.2f}ms", f"{ref / 1000:.2f}ms", v / ref, "<=1.0"))
for r in rows:
    print(f"ROW\t{r[0]}\t{r[1]}\t{r[2]}\t{r[3]:.3f}\t{r[4]}")
PY
