#!/usr/bin/env bash
# The managed hook adapter (`agent-hook`, the line `hooks` installs) per
# hook event, against velmor-standin (a separate process):
#   unbound  a prompt from a session no task is bound to, in a store of
#            1,000 task records of the checkout's scope (990 coding tasks
#            journaling a 1 MiB diff each, 10 setup tasks of which one is
#            pending, so the guidance names it), beside
#            `git rev-parse --show-toplevel`: the adapter runs on every
#            event of every session, and a session without a task must
#            cost about what finding the checkout does. Target: 3x.
#   bound    a PreToolUse event of a bound task, which the adapter hands to
#            `task hook` of the task's pinned release, beside that same
#            `task hook` run directly plus one `openssl dgst -sha256` of the
#            release (the check a start of an unverified release would
#            need). Target: 1.1x.
# Then one ROW line per measure.
# Usage: bench/agent-adapter.sh [--quick] [build-dir]
#   --quick: fewer runs; the store is the same.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=30
[ "$quick" = 1 ] && runs=10
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor velmor-standin >/dev/null
build=$(cd "$build" && pwd)
velmor=$build/velmor

work=$(mktemp -d)
source bench/standin.sh
cleanup() {
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT
start_standin
SECONDS=0

export HOME=$work/home VELMOR_CONFIG_DIR=$work/config VELMOR_RUNTIME_HOME=$work/runtime
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE XDG_CONFIG_HOME XDG_CACHE_HOME CODEX_HOME CLAUDE_CONFIG_DIR
mkdir -p -m 0700 "$HOME" "$VELMOR_CONFIG_DIR" "$VELMOR_RUNTIME_HOME"
standin_login "$VELMOR_CONFIG_DIR" "$velmor"
store=$VELMOR_CONFIG_DIR/managed
mkdir -p -m 0700 "$store/tasks" "$store/sessions"

# A checkout under the personal skill wrapper, as an installation leaves it.
repo=$work/repo
git init -q "$repo"
printf 'int main(void) { return 0; }\n' >"$repo/main.c"
git -C "$repo" add main.c
git -C "$repo" -c user.name=bench -c user.email=bench@example.test commit -qm base
repo=$(cd "$repo" && pwd -P)
mkdir -p "$HOME/.agents/skills/velmor-review"
cat >"$HOME/.agents/skills/velmor-review/SKILL.md" <<'EOF'
---
name: velmor-review
description: >-
  Managed Velmor reviews.
metadata:
  velmor-protocol: "2"
  velmor-update-policy: stable
---
Use Velmor managed reviews for coding tasks.
EOF

# The release tasks are pinned to: the built program with its record.
release=2026.1.15.1
release_dir=$VELMOR_RUNTIME_HOME/.local/share/velmor/versions/$release
mkdir -p "$release_dir"
# Stripped, as releases ship: a release past the verified-size bound is
# refused.
strip -o "$release_dir/velmor" "$velmor"
# Its installation record as installing it writes it.
python3 bench/bench_state.py installation "$release_dir/velmor" "$release"
task_velmor=$release_dir/velmor

# 1,000 records of the checkout's scope and one task bound to "bound".
bound=$(python3 - "$store" "$repo" "$api" "$release" <<'PY'
import hashlib, json, os, sys
sys.path.insert(0, "bench")
import managed_task
store, repo, api, release = sys.argv[1:5]
line = "+    return compute(left, right) * factor; // changed line\n"
diff = (line * ((1 << 20) // len(line) + 1))[: 1 << 20]
# The journaled diff is encoded once, not once a record.
diff_json = json.dumps(diff)
def task(purpose, session="", stage="ready", submission=None):
    t = managed_task.record(repo, api, release, purpose=purpose, stage=stage, hook_activated=True,
                            prompt="fix the failing parser test" if purpose == "coding" else "",
                            capabilities={"hooks": bool(session), "persistent_processes": False,
                                          "durable_storage": True, "browser_callback": False,
                                          **({"session_id": session} if session else {})},
                            **({"submission": submission} if submission else {}))
    return managed_task.save(store, t, diff_json)
for i in range(990):
    task("coding", stage="review_pending", submission={"diff": "@DIFF@"})
for i in range(10):
    task("setup", session=f"session-{i}" if i < 9 else "")
handle = task("coding", session="bound")
key = "\0".join([api, "default", "codex", repo, "bound"])
with open(os.path.join(store, "sessions", hashlib.sha256(key.encode()).hexdigest() + ".json"), "w") as f:
    json.dump(handle, f)
print(handle)
PY
)
[ "$("$task_velmor" --api-url "$api" task consent "$bound" --allow | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])')" = consent_recorded ]

echo "set up in ${SECONDS}s" >&2
event() { printf '{"hook_event_name":"%s","cwd":"%s","session_id":"%s","tool_name":"Bash","tool_input":{"command":"ls"}}' "$1" "$repo" "$2"; }
event UserPromptSubmit unbound >"$work/unbound.json"
event PreToolUse bound >"$work/bound.json"
adapter="$velmor --profile default --api-url $api agent-hook --agent codex --managed-task-adapter --state $store"

# Both answer as they must before anything is timed.
out=$($adapter <"$work/unbound.json")
grep -q 'prepare --task' <<<"$out" || { echo "unbound: $out" >&2; exit 1; }
out=$($adapter <"$work/bound.json")
python3 -c 'import json,sys; json.loads(sys.argv[1])' "$out" || { echo "bound: $out" >&2; exit 1; }
"$task_velmor" --api-url "$api" --profile default task hook "$bound" <"$work/bound.json" >/dev/null

cat >"$work/direct.sh" <<EOF
#!/bin/sh
openssl dgst -sha256 '$task_velmor' >/dev/null
exec '$task_velmor' --api-url '$api' --profile default task hook $bound <'$work/bound.json'
EOF
chmod +x "$work/direct.sh"

# Each side is started by a shell, which gives the adapter its event.
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/unbound.times" \
  -n "agent-hook, unbound session, 1,000 records" "sh -c 'exec $adapter <$work/unbound.json'" \
  -n "git rev-parse --show-toplevel" "sh -c 'exec git -C $repo rev-parse --show-toplevel'" >&2
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/bound.times" \
  -n "agent-hook, bound session" "sh -c 'exec $adapter <$work/bound.json'" \
  -n "task hook + openssl dgst of the release" "$work/direct.sh" >&2

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def medians(name):
    return [r["median"] for r in json.load(open(f"{work}/{name}.times"))["results"]]
rows = [
    ("agent-hook, unbound session, 1,000 records (990 x 1 MiB diffs) / git rev-parse --show-toplevel", "unbound", 3.0),
    ("agent-hook, bound session / its task hook run directly + openssl dgst -sha256 of the release", "bound", 1.1),
]
for label, name, target in rows:
    ours, ref = medians(name)
    print(f"{label}: {ours * 1e3:.1f} ms against {ref * 1e3:.1f} ms = {ours / ref:.2f}x (target {target})")
for label, name, target in rows:
    ours, ref = medians(name)
    print(f"ROW\t{label}\t{ours * 1e3:.1f}ms\t{ref * 1e3:.1f}ms\t{ours / ref:.2f}\t<={target}")
PY
