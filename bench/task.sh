#!/usr/bin/env bash
# The managed task commands against velmor-standin (a separate process) on
# the capture benchmark's worktree, each beside what it cannot do without:
#   status  `task status` of a task whose review is pending (the record put
#           back before every run) beside the same three requests sent by
#           one curl (identity check, review read, status observation) and
#           the one git run it makes (the checkout's identity)
#   hook    `task hook` with a PreToolUse event on a task journaling a
#           10 MiB diff beside the same task journaling 1 KiB: an event
#           that changes nothing must not cost the record's size
#   submit  `task submit` after a one-file edit (the last review answered,
#           so a new revision goes out) beside `review --wait=none` after
#           the same edit: capture, diff, upload and start, both warm
# Then one ROW line per measure.
# Usage: bench/task.sh [--quick] [build-dir] [tree-dir]
#   --quick: a tree of 4,000 files (about 40 MB) and fewer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 runs=10 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-review-bench-quick-tree}
else
  dirs=198 runs=30 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-review-bench-tree}
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor velmor-standin >/dev/null
build=$(cd "$build" && pwd)
velmor=$build/velmor

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"
tree=$(cd "$tree" && pwd -P)

# The one file the submissions change, put back as it was at the end.
target=$tree/pkg010/file050.txt
work=$(mktemp -d)
cp "$target" "$work/target.orig"
source bench/standin.sh
cleanup() {
  cp "$work/target.orig" "$target"
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT
start_standin

export VELMOR_CONFIG_DIR=$work/config
mkdir -m 0700 "$VELMOR_CONFIG_DIR"
standin_login "$VELMOR_CONFIG_DIR" "$velmor"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
store=$VELMOR_CONFIG_DIR/managed
mkdir -p -m 0700 "$store/tasks"

# Task commands run in the release a task is pinned to: install the built
# program as that release, with its record, and run the commands from it.
export VELMOR_RUNTIME_HOME=$work/runtime
release_dir=$VELMOR_RUNTIME_HOME/.local/share/velmor/versions/2026.1.15.1
mkdir -p "$release_dir"
cp "$velmor" "$release_dir/velmor"
# Its installation record as installing it writes it.
python3 bench/bench_state.py installation "$release_dir/velmor" 2026.1.15.1
task_velmor=$release_dir/velmor

# A task as prepare leaves it: pinned, consented, ready to submit.
newTask() {
  python3 - "$store" "$tree" "$api" <<'PY'
import sys
sys.path.insert(0, "bench")
import managed_task
store, tree, api = sys.argv[1:4]
print(managed_task.save(store, managed_task.record(tree, api, "2026.1.15.1")))
PY
}
run() { "$task_velmor" --api-url "$api" task "$@"; }
state() { python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])'; }

# One task carries the review; the first submission and review warm the
# upload caches both commands keep.
task=$(newTask)
[ "$(run consent "$task" --allow | state)" = consent_recorded ]
(cd "$tree" && "$velmor" --api-url "$api" review --wait=none >/dev/null)
out=$(run submit "$task"); [ "$(state <<<"$out")" = review_pending ] || { echo "submit: $out" >&2; exit 1; }
cp "$store/tasks/$task.json" "$work/pending.json"
review_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["review"]["id"])' "$work/pending.json")
run status "$task" >/dev/null
run status "$task" >/dev/null  # sends the adoption events, so later runs only observe

# status: our command beside its three requests and its git run.
token=$(standin_token "$VELMOR_CONFIG_DIR")
observe='{"installation_id":"'$(printf '%064d' 0)'","repository":"r","task":"'$task'","agent":"codex","release":"2026.1.15.1","protocol":2,"policy":"stable","state":"review_pending","sequence":1,"paused":false,"hook_activated":false}'
# The service headers every request of ours carries (the stand-in checks them).
version=$("$velmor" version --format json | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')
platform=$(uname -s | tr A-Z a-z)/$(uname -m | sed 's/x86_64/amd64/; s/aarch64/arm64/')
hdrs="-H 'Authorization: Bearer $token' -H 'User-Agent: velmor/$version' -H 'X-Velmor-CLI-Version: $version'"
hdrs="$hdrs -H 'X-Velmor-Protocol: 2' -H 'X-Velmor-Notice-Schema: 1' -H 'X-Velmor-Platform: $platform'"
cat >"$work/floor.sh" <<EOF
#!/bin/sh
git -C '$tree' rev-parse --path-format=absolute --git-common-dir >/dev/null
exec curl -sf -o /dev/null $hdrs '$api/v1/auth/whoami' \
  --next -sf -o /dev/null $hdrs '$api/v1/reviews/workspace/$review_id' \
  --next -sf -o /dev/null $hdrs -H 'Content-Type: application/json' -d '$observe' '$api/v3/installations/observe'
EOF
chmod +x "$work/floor.sh"
"$work/floor.sh"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/status.json" \
  --prepare "cp $work/pending.json $store/tasks/$task.json" \
  -n "task status" "$task_velmor --api-url $api task status $task" \
  -n "curl + git" "$work/floor.sh" >&2

# hook: the same pending task journaling 10 MiB and 1 KiB of diff, its
# hook already seen, so that a PreToolUse event changes nothing.
for size in 1024 10485760; do
  h=$(newTask)
  python3 - "$work/pending.json" "$store/tasks/$h.json" "$h" "$size" <<'PY'
import json, sys
src, dst, handle, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
task = json.load(open(src))
task["handle"] = handle
task["hook_activated"] = True
line = "+an added line of the journaled change\n"
task["submission"]["diff"] = (line * (size // len(line) + 1))[:size]
json.dump(task, open(dst, "w"))
PY
  eval "hook_$size=$h"
done
printf '{"hook_event_name":"PreToolUse","cwd":"%s","session_id":"bench","tool_name":"Bash","tool_input":{"command":"ls"}}' \
  "$tree" >"$work/event.json"
for h in "$hook_1024" "$hook_10485760"; do
  [ "$(run hook "$h" <"$work/event.json" | state)" = review_pending ]
done
hyperfine --warmup 2 --runs "$runs" --export-json "$work/hook.json" \
  -n "hook, 10 MiB diff" "$task_velmor --api-url $api task hook $hook_10485760 <$work/event.json" \
  -n "hook, 1 KiB diff" "$task_velmor --api-url $api task hook $hook_1024 <$work/event.json" >&2

# submit: a new revision after a one-line edit, beside the review command
# after the same kind of edit. Before each submission a status read takes
# the answered review (the stand-in's has no leads for this tree).
hyperfine --warmup 1 --runs "$runs" --export-json "$work/submit.json" \
  --prepare "echo 'appended by the task benchmark' >>$target; $task_velmor --api-url $api task status $task >/dev/null" \
  -n "task submit" "$task_velmor --api-url $api task submit $task" \
  --prepare "echo 'appended by the task benchmark' >>$target" \
  -n "review --wait=none" "cd $tree && $velmor --api-url $api review --wait=none" >&2
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["revision"])' "$store/tasks/$task.json")" -gt 2 ]

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def medians(name):
    return [r["median"] for r in json.load(open(f"{work}/{name}.json"))["results"]]
rows = [
    ("task status, pending review / curl of its 3 requests + its git run", "status", "<=2"),
    ("task hook PreToolUse, 10 MiB journaled diff / 1 KiB", "hook", "<=1.2"),
    ("task submit after a one-file edit / review --wait=none after the same", "submit", "<=1.1"),
]
for label, name, target in rows:
    ours, ref = medians(name)
    print(f"{label}: {ours * 1e3:.1f} ms against {ref * 1e3:.1f} ms = {ours / ref:.2f}x (target {target})")
for label, name, target in rows:
    ours, ref = medians(name)
    print(f"ROW\t{label}\t{ours * 1e3:.1f}ms\t{ref * 1e3:.1f}ms\t{ours / ref:.2f}\t{target}")
PY
