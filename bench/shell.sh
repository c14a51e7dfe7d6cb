#!/usr/bin/env bash
# The shell analysis every hook event runs (shellMutates, shellWritePaths)
# next to the one `git rev-parse --show-toplevel` it sits beside: mean per
# typical command line, target at most 0.05 of that git; and each hostile
# input (pending here-documents, a megabyte of quotes, nested `bash -c`)
# against its parse budget, target within it: the parser looks at its
# deadline every hundred steps, so a few per cent past it is the check's
# granularity, not a runaway.
# Usage: bench/shell.sh [--quick] [build-dir]   (a Release-like tree)
set -euo pipefail
cd "$(dirname "$0")/.."
lines=10000
if [ "${1:-}" = "--quick" ]; then
  lines=2000
  shift
fi
build=${1:-build}
ninja -C "$build" velmor-shell-bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git init -q "$work/checkout"
out=$("$build/velmor-shell-bench" "$work/checkout" "$lines" 2>/dev/null)
python3 - "$out" <<'PY'
import sys
kv = {}
for line in sys.argv[1].split("\n"):
    for part in line.split():
        k, v = part.split("=")
        kv[k] = v
git = float(kv["git_rev_parse_us"])
budget = float(kv["budget_ms"])
rows = []
print(f"lines:              {kv['lines']} ({kv['mutating']} mutating, {kv['targets']} write targets)")
print(f"git rev-parse:      {git:9.1f} us (median of 30)")
for name, key in [("shellMutates", "shell_mutates_us"), ("shellWritePaths", "shell_write_paths_us")]:
    v = float(kv[key])
    print(f"{name + ':':19} {v:9.2f} us per line = {v / git:.4f}x git (target 0.05)")
    rows.append((f"{name} per line", f"{v:.2f}us", f"{git:.1f}us", v / git, "<=0.05"))
for key in sorted(k for k in kv if k.startswith("hostile_")):
    v = float(kv[key])
    name = key[len("hostile_"):-len("_ms")]
    print(f"hostile {name + ':':11} {v:9.1f} ms (budget {budget:.0f} ms, target 1.05x)")
    rows.append((f"hostile {name}", f"{v:.1f}ms", f"{budget:.0f}ms", v / budget, "<=1.05"))
for r in rows:
    print(f"ROW\t{r[0]}\t{r[1]}\t{r[2]}\t{r[3]:.4f}\t{r[4]}")
PY
