#!/usr/bin/env bash
# `onboard reset --dry-run` on a home whose store holds 1,000 task records
# (each journaling a 1 MiB diff) over 200 repositories, each with an
# AGENTS.md carrying the instruction block, beside `cat` of the same task
# records and instruction files to /dev/null: discovery must read each
# file once and do little more. Target: 1.5x.
# Then one ROW line.
# Usage: bench/onboard-reset.sh [--quick] [build-dir]
#   --quick: fewer runs; the home is the same.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=10
[ "$quick" = 1 ] && runs=3
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor >/dev/null
build=$(cd "$build" && pwd)
velmor=$build/velmor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
SECONDS=0

export HOME=$work/home VELMOR_CONFIG_DIR=$work/home/.config/velmor
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE XDG_CONFIG_HOME CODEX_HOME CLAUDE_CONFIG_DIR APPDATA
mkdir -p -m 0700 "$HOME" "$VELMOR_CONFIG_DIR" "$VELMOR_CONFIG_DIR/managed" "$VELMOR_CONFIG_DIR/managed/tasks"
mkdir -p -m 0700 "$HOME/.codex" "$HOME/.claude"

python3 - "$work" "$VELMOR_CONFIG_DIR/managed" <<'PY'
import json, os, sys
sys.path.insert(0, "bench")
import managed_task
work, store = sys.argv[1:3]
line = "+    return compute(left, right) * factor; // changed line\n"
diff = (line * ((1 << 20) // len(line) + 1))[: 1 << 20]
diff_json = json.dumps(diff)
files = []
repos = []
for r in range(200):
    repo = os.path.join(work, "repos", f"r{r:03}")
    os.makedirs(os.path.join(repo, ".git", "velmor", "portable"))
    agents = os.path.join(repo, "AGENTS.md")
    with open(agents, "w") as f:
        f.write("# Project\n\n<!-- velmor-review:start -->\nUse Velmor reviews.\n<!-- velmor-review:end -->\n")
    files.append(agents)
    repos.append(repo)
# Tasks as prepare saves them (managed_task.py), reviews pending.
for i in range(1000):
    repo = repos[i % len(repos)]
    t = managed_task.record(repo, "https://api.example.test", "2026.1.15.1", repository_id=os.path.join(repo, ".git"),
                            base="0" * 40, prompt="fix the failing parser test", stage="review_pending",
                            submission={"diff": "@DIFF@"}, hook_activated=True)
    path = os.path.join(store, "tasks", managed_task.save(store, t, diff_json) + ".json")
    os.chmod(path, 0o600)
    files.append(path)
with open(os.path.join(work, "files"), "w") as f:
    f.write("\n".join(files) + "\n")
PY

# The dry run must see what was laid out (and change nothing) before
# anything is timed; a plan with problems exits 1, which is not timed.
"$velmor" onboard reset --dry-run --json >"$work/plan.json" || true
python3 - "$work/plan.json" <<'PY'
import json, sys
plan = json.load(open(sys.argv[1]))
kinds = [e["kind"] for e in plan["entries"]]
assert kinds.count("task") == 1000, kinds.count("task")
assert kinds.count("instructions") == 200, kinds.count("instructions")
assert plan["dry_run"] is True
PY
cat >"$work/cat.sh" <<EOF
#!/bin/sh
exec xargs cat <'$work/files' >/dev/null
EOF
chmod +x "$work/cat.sh"
echo "set up in ${SECONDS}s" >&2

hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/reset.times" \
  -n "onboard reset --dry-run, 1,000 records, 200 repositories" "$velmor onboard reset --dry-run" \
  -n "cat of the same files" "$work/cat.sh" >&2

python3 - "$work" <<'PY'
import json, sys
ours, ref = [r["median"] for r in json.load(open(f"{sys.argv[1]}/reset.times"))["results"]]
label = "onboard reset --dry-run, 1,000 task records (1 MiB diffs), 200 repositories / cat of the same files"
print(f"{label}: {ours * 1e3:.1f} ms against {ref * 1e3:.1f} ms = {ours / ref:.2f}x (target 1.5)")
print(f"ROW\t{label}\t{ours * 1e3:.1f}ms\t{ref * 1e3:.1f}ms\t{ours / ref:.2f}\t<=1.5")
PY
