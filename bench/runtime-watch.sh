#!/usr/bin/env bash
# The runtimes' supervisor and the hook fan-out once preparation and
# forwarding run for real, on stripped copies of the built program:
#   1. `watch supervise` over five idle release runtimes (installed
#      releases whose own `watch add` approved a checkout that pins none of
#      them, so every pass reads them and, after the grace period, suspends
#      them by markers): CPU of the supervisor with its children over the
#      idle window, at most 1% of a core.
#   2. `watch hook --dispatch` of a read-only tool call to three releases,
#      measured by bench/runtimes_launch.sh in this run. The fan-out
#      without preparation and forwarding cannot be built from this tree,
#      so the reference is the releases' own hooks run in turn; the
#      launch section allows 1.2x of it, and preparation and forwarding
#      may add 1.3x on top: at most 1.3 * 1.2 = 1.56x. A read-only call
#      brings the runtimes no work, so preparation suspends each at once
#      (lifecycle lock, idle markers) and forwarding then starts no
#      release: the figure is the dispatcher's own cost, supervisor check
#      included, and usually well under its reference.
#   3. The same call through the global command in a checkout pinned to
#      one of three releases whose runtime has work, so that it is
#      prepared awake and forwarded to (its hook runs under the session's
#      lock), against the figure of 2 plus that release's own hook run
#      directly: at most 1.3x (forwarding_rows says why).
# Usage: bench/runtime-watch.sh [--quick] [build-dir]   (default build-bench)
#   --quick: a 20 s idle window instead of 120 s and fewer fan-out runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
idle=${IDLE_SECONDS:-$([ "$quick" = 1 ] && echo 20 || echo 120)}
ninja -C "$build" velmor >/dev/null
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-runtime-watch.XXXXXX")
trap 'rm -rf "$work"' EXIT
exe=$work/velmor
strip -o "$exe" "$build/velmor"

supervisor_rows() {
  (
    set -euo pipefail
    mkdir -p "$work/sup/home" "$work/sup/config"
    export HOME=$work/sup/home VELMOR_CONFIG_DIR=$work/sup/config
    unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
    # Five installed releases, each of which approved a checkout with its
    # own `watch add --yes`, which makes its runtime state directory.
    source bench/runtimes_launch.sh
    local api=http://127.0.0.1:9/api v
    bench_install_releases 2026.11.20.{1..5}
    git init -q -b main "$work/sup/repo"
    for v in 2026.11.20.{1..5}; do
      "$HOME/.local/share/velmor/versions/$v/velmor" --api-url "$api" watch add --yes --agent both "$work/sup/repo" \
        >/dev/null
    done
    python3 - "$exe" "$api" "$idle" <<'PY'
import hashlib, json, os, subprocess, sys, time
exe, api, idle = sys.argv[1:]
idle = float(idle)
consent = os.path.join(os.environ["VELMOR_CONFIG_DIR"], "watch",
                       hashlib.sha256((api + "\0default").encode()).hexdigest())
for i in range(1, 6):
    if not os.path.isdir(os.path.join(consent, "runtimes", f"2026.11.20.{i}")):
        sys.exit(f"watch add of release 2026.11.20.{i} made no runtime state directory")
sup = os.path.join(consent, "supervisor")
log = open(os.path.join(os.environ["HOME"], "supervise.log"), "w")
p = subprocess.Popen([exe, "--api-url", api, "watch", "supervise", "--managed-session", "BENCH"],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
deadline = time.monotonic() + 10
while not os.path.exists(os.path.join(sup, "heartbeat.json")):
    if p.poll() is not None or time.monotonic() > deadline:
        p.kill()
        sys.exit("supervisor did not start: " + open(log.name).read())
    time.sleep(0.01)

def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime (fields 14-17)
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")

time.sleep(1)  # its first pass
c0, t0 = cpu(p.pid), time.perf_counter()
time.sleep(idle)
c1, t1 = cpu(p.pid), time.perf_counter()
open(os.path.join(sup, "paused.json"), "w").write('"2026-01-01T00:00:00Z"')
try:
    p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill()
    sys.exit("supervisor did not stop on its pause file")
share = (c1 - c0) / (t1 - t0) * 100
suspended = sum(os.path.exists(os.path.join(consent, "runtimes", f"2026.11.20.{i}", "idle-pause.json"))
                for i in range(1, 6))
print(f"supervisor idle window {t1 - t0:.1f}s: cpu {c1 - c0:.2f}s ({share:.2f}% of a core), "
      f"runtimes suspended {suspended}/5, exit code {p.returncode}")
print(f"ROW\tsupervisor: cpu with children over five idle runtimes\t{share:.2f}%\t1%\t{share:.2f}\t<=1.0")
PY
  )
}

fanout_rows() {
  source bench/runtimes_launch.sh
  local out
  out=$(runtimes_launch_rows)
  local row
  row=$(grep -P '^ROW\tdispatch: tool call to three releases' <<<"$out") || {
    echo "$out" >&2
    echo "fan-out: no dispatch row" >&2
    exit 1
  }
  IFS=$'\t' read -r _ _ ours ref ratio _ <<<"$row"
  echo "fan-out with preparation and forwarding: ours $ours, releases' hooks in turn $ref"
  printf 'ROW\t%s\t%s\t%s\t%s\t%s\n' "dispatch: fan-out to three releases with preparation and forwarding vs their hooks in turn" \
    "$ours" "$ref" "$ratio" "<=1.56"
  forwarding_rows "$ours"
}

# A read-only call in a checkout pinned to one of three releases, whose
# runtime has work (its activity.json rewritten before each run, outside
# the timing): preparation keeps it awake, forwarding takes the session's
# lock in it, reads its receipt and the saved prompt and runs its hook;
# the other two are not selected. The reference is the runtimes item's
# fan-out figure of this run ($1), which since preparation suspends its
# idle runtimes is the dispatcher's own cost and starts no release, plus
# the pinned release's own hook on the same call, run directly and
# interleaved with ours: what the fan-out cost before preparation and
# forwarding existed. At most 1.3x.
forwarding_rows() {
  local reference=$1
  local runs=${RUNS:-$([ "$quick" = 1 ] && echo 15 || echo 100)}
  (
    set -euo pipefail
    source bench/runtimes_launch.sh
    local t=$work/forward
    mkdir -p "$t/home" "$t/config" "$t/repo/.claude/skills/velmor-review/references"
    export HOME=$t/home VELMOR_CONFIG_DIR=$t/config
    unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
    local api=http://127.0.0.1:9/api
    local versions=(2026.11.20.1 2026.11.20.2 2026.11.20.3)
    bench_install_releases "${versions[@]}"
    git -C "$t/repo" init -q -b main
    echo "## Select CLI release 2026.11.20.2" >"$t/repo/.claude/skills/velmor-review/references/install.md"
    local repo W
    repo=$(cd "$t/repo" && pwd -P)
    W=$(bench_approve "$api" "$repo")
    python3 - "$runs" "$api" "$W" "$repo" "${reference%ms}" 2026.11.20.2 "${versions[@]}" <<'PY'
import json, os, statistics, subprocess, sys, time
runs, api, W, repo, dispatcher, pinned, *versions = sys.argv[1:]
runs, dispatcher = int(runs), float(dispatcher)
home = os.environ["HOME"]
call = json.dumps({"session_id": "bench", "turn_id": "t1", "hook_event_name": "PreToolUse", "tool_name": "Bash",
                   "tool_use_id": "r1", "cwd": repo, "tool_input": {"command": "ls"}}).encode()
dispatch = [f"{home}/.local/bin/velmor", "--api-url", api, "watch", "hook", "--dispatch", "--state", W, "--agent", "codex"]
own = [f"{home}/.local/share/velmor/versions/{pinned}/velmor", "--api-url", api, "watch", "hook",
       "--state", f"{W}/runtimes/{pinned}", "--agent", "codex"]
for v in versions:
    os.makedirs(f"{W}/runtimes/{v}", exist_ok=True)

def timed(argv):
    with open(f"{W}/runtimes/{pinned}/activity.json", "w") as f:
        f.write(time.strftime('"%Y-%m-%dT%H:%M:%SZ"', time.gmtime()))
    start = time.perf_counter()
    subprocess.run(argv, input=call, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=repo, check=False)
    return time.perf_counter() - start

timed(dispatch)  # the first run verifies and probes the release and starts the supervisor
ours, hook = [], []
for _ in range(runs):
    ours.append(timed(dispatch))
    hook.append(timed(own))
# The pinned release was forwarded to and stayed awake; the others were
# never selected.
sessions = lambda v: os.path.isdir(f"{W}/runtimes/{v}/hook-sessions")
if not sessions(pinned) or os.path.exists(f"{W}/runtimes/{pinned}/paused.json"):
    sys.exit("the pinned release was not forwarded to")
if any(sessions(v) for v in versions if v != pinned):
    sys.exit("a release the checkout does not pin was forwarded to")
with open(f"{W}/supervisor/paused.json", "w") as f:
    f.write('"2026-01-01T00:00:00Z"')
o, h = statistics.median(ours) * 1000, statistics.median(hook) * 1000
r = dispatcher + h
print(f"fan-out forwarded into the pinned release: {o:.1f} ms; the runtimes fan-out {dispatcher:.1f} ms "
      f"+ the release's own hook {h:.1f} ms = {r:.1f} ms")
print(f"ROW\tdispatch: tool call forwarded into the pinned awake release vs the runtimes fan-out + its own hook\t"
      f"{o:.1f}ms\t{r:.1f}ms\t{o/r:.2f}\t<=1.3")
PY
  )
}

supervisor_rows
fanout_rows
