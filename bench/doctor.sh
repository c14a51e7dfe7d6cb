#!/usr/bin/env bash
# `velmor doctor --no-upload` in the capture bench's 20,000-file tree (a
# few hundred files changed or new) beside the `git` and `uname` commands
# the report runs, run one after another by a shell script: at most 1.3x.
# The home is a fresh directory, so the report reads no watch state or
# hook settings of the machine; each run saves into a new file.
# Usage: bench/doctor.sh [--quick] [build-dir] [tree-dir]
#   --quick: the 4,000-file tree and 5 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 runs=5 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-quick-tree}
else
  dirs=198 runs=20 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-tree}
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor >/dev/null
bin=$(cd "$build" && pwd)/velmor

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
cat >"$work/reference.sh" <<SH
#!/bin/sh
cd '$tree'
export GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0
git -c core.fsmonitor=false rev-parse --show-toplevel >/dev/null
git -c core.fsmonitor=false symbolic-ref --short -q HEAD >/dev/null
git -c core.fsmonitor=false rev-parse HEAD >/dev/null
git -c core.fsmonitor=false rev-parse --absolute-git-dir >/dev/null
git -c core.fsmonitor=false rev-parse --git-common-dir >/dev/null
git -c core.fsmonitor=false remote get-url origin >/dev/null 2>&1 || true
git -c core.fsmonitor=false status --porcelain=v1 -z --untracked-files=normal >/dev/null
git -c core.fsmonitor=false worktree list --porcelain >/dev/null
uname -r >/dev/null
SH
chmod +x "$work/reference.sh"

env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE HOME="$work/home" \
  hyperfine --warmup 2 --runs "$runs" --export-json "$work/doctor.json" \
  --prepare "rm -f '$work/report.json'" \
  -n doctor "cd '$tree' && '$bin' doctor --no-upload --output '$work/report.json' >/dev/null" \
  -n reference "'$work/reference.sh'" >/dev/null

python3 - "$work/doctor.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ours, ref = r["doctor"], r["reference"]
print(f"doctor --no-upload: {ours * 1e3:.1f} ms, the same git and uname from a shell script {ref * 1e3:.1f} ms: "
      f"{ours / ref:.2f}x (target 1.3)")
print(f"ROW\tdoctor --no-upload vs its git and uname\t{ours * 1e3:.1f}ms\t{ref * 1e3:.1f}ms\t{ours / ref:.2f}\t<=1.3")
PY
