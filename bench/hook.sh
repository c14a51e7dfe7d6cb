#!/usr/bin/env bash
# The hook handler per agent tool call, beside the `git` it cannot avoid.
# One session whose history is at its 128-entry steady state; every
# command runs interleaved with its reference (round-robin, one process
# per run, the event on standard input from a file), and the median, p95
# and maximum of each are printed.
# The consent is what `watch add --yes --agent both` writes.
#   1. Paths that capture nothing: a read-only PreToolUse in a checkout the
#      consent does not cover, an ignored event under a valid consent, and
#      an early "{}" exit (a foreign --state): each at most 2x one
#      `git rev-parse --show-toplevel` in the same checkout.
#   2. A read-only PreToolUse and its PostToolUse in an approved clean
#      checkout of 200 files: each at most 1.5x (`git rev-parse
#      --show-toplevel` + `velmor-capture-bench --digest`) there.
#   3. The same on the capture bench's 20,000-file tree with a few hundred
#      files changed: at most 1.2x; and an edit pair there, its time and
#      the bytes it writes to the state directory.
# Usage: bench/hook.sh [--quick] [build-dir] [tree-dir]
#   --quick: 10 runs each, targets 1 and 2 only (under a minute).
#   RUNS sets the runs per command (default 200; the large tree gets a
#   tenth of them, at least 10: each of its runs takes seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=${RUNS:-$([ "$quick" = 1 ] && echo 10 || echo 200)}
if [ "$quick" = 1 ]; then
  tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-quick-tree}
else
  tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-tree}
fi
ninja -C "$build" velmor velmor-capture-bench >/dev/null
bin=$(cd "$build" && pwd)/velmor
driver=$(cd "$build" && pwd)/velmor-capture-bench
# The capture bench makes (or reuses) the large tree.
if [ "$quick" = 0 ] && [ ! -e "$tree/.bench-ready" ]; then
  bench/capture.sh $([ "$quick" = 1 ] && echo --quick) "$build" "$tree" >/dev/null
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config"
api=http://127.0.0.1:9/api
export HOME=$tmp/home VELMOR_CONFIG_DIR=$tmp/config
unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE

mkrepo() {
  mkdir -p "$1"
  git -C "$1" init -q -b main
  python3 - "$1" <<'PY'
import os, sys
for d in range(10):
    os.makedirs(os.path.join(sys.argv[1], f"dir{d}"), exist_ok=True)
    for f in range(20):
        with open(os.path.join(sys.argv[1], f"dir{d}", f"file{f}.txt"), "w") as out:
            out.write(f"line {d} {f}\n" * 40)
PY
  git -C "$1" add -A
  git -C "$1" -c user.name=b -c user.email=b@example.com commit -q -m base
}
mkrepo "$tmp/approved"
mkrepo "$tmp/other"
approved=$(cd "$tmp/approved" && pwd -P)
other=$(cd "$tmp/other" && pwd -P)
big=$([ "$quick" = 0 ] && cd "$tree" && pwd -P || echo "$tmp/no-large-tree")

hook=("$bin" --api-url "$api" watch hook --agent codex)
state=$(python3 - "$api" <<'PY'
import hashlib, os, sys
key = (sys.argv[1] + "\0default").encode()
print(os.path.join(os.environ["VELMOR_CONFIG_DIR"], "watch", hashlib.sha256(key).hexdigest()))
PY
)
# The consent as users give it: `watch add --yes --agent both` for the
# approved checkouts (it names their repositories too, so every hook
# outside them asks which repository its checkout belongs to).
approve=("$approved")
[ "$quick" = 1 ] || approve+=("$big")
"$bin" --api-url "$api" watch add --yes --agent both "${approve[@]}" >/dev/null 2>&1
grep -q '"repository_ids"' "$state/config.json" || { echo "bench/hook.sh: watch add wrote no repository_ids" >&2; exit 1; }

event() {  # name tool tool_use_id cwd command
  python3 -c 'import json,sys; n,t,i,c,cmd=sys.argv[1:]; print(json.dumps({"session_id":"bench","turn_id":"t1","hook_event_name":n,"tool_name":t,"tool_use_id":i,"cwd":c,"tool_input":{"command":cmd}}))' "$@"
}
event PreToolUse Bash r1 "$other" "cat dir0/file0.txt" >"$tmp/unapproved.json"
event Notification "" "" "$approved" "" >"$tmp/ignored.json"
event PreToolUse Bash r2 "$approved" "cat dir0/file0.txt" >"$tmp/pre.json"
event PostToolUse Bash r2 "$approved" "cat dir0/file0.txt" >"$tmp/post.json"
event PreToolUse Bash r3 "$big" "cat pkg000/file000.txt" >"$tmp/bigpre.json"
event PostToolUse Bash r3 "$big" "cat pkg000/file000.txt" >"$tmp/bigpost.json"
event PreToolUse Edit e1 "$big" "" >"$tmp/editpre.json"
event PostToolUse Edit e1 "$big" "" >"$tmp/editpost.json"
# The approved checkouts registered as a first tool call leaves them, and
# the session's history at its steady state.
"${hook[@]}" --state "$state" <"$tmp/pre.json" >/dev/null
"${hook[@]}" --state "$state" <"$tmp/post.json" >/dev/null
for i in $(seq 130); do "${hook[@]}" --state "$state" <"$tmp/ignored.json" >/dev/null; done

python3 - "$tmp" "$runs" "$quick" "$state" "$approved" "$big" "$driver" "${hook[@]}" <<'PY'
import os, statistics, subprocess, sys, time
tmp, runs, quick, state, approved, big, driver, *hook = sys.argv[1:]
runs, quick = int(runs), quick == "1"

cpu = {}
def timed(argv, stdin=None, cwd=None):
    """Wall time of one run; its CPU time (with its children's) is added to cpu."""
    with open(stdin or os.devnull, "rb") as f:
        t = time.perf_counter()
        p = subprocess.Popen(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
        _, _, ru = os.wait4(p.pid, 0)
        p.returncode = 0
        wall = time.perf_counter() - t
    timed.last_cpu += ru.ru_utime + ru.ru_stime
    return wall
timed.last_cpu = 0.0

def compare(cases, n=None):
    """cases: name -> list of (argv, stdin, cwd) run one after another per sample."""
    times = {n: [] for n in cases}
    for _ in range(2):
        for steps in cases.values():
            for s in steps: timed(*s)
    for _ in range(n or runs):
        for name, steps in cases.items():
            timed.last_cpu = 0.0
            times[name].append(sum(timed(*s) for s in steps))
            cpu.setdefault(name, []).append(timed.last_cpu)
    return times

def stats(xs):
    xs = sorted(xs)
    return statistics.median(xs), xs[min(len(xs) - 1, int(len(xs) * 0.95))], xs[-1]

def show(times):
    for n, xs in times.items():
        m, p95, mx = stats(xs)
        c = statistics.median(cpu[n])
        print(f"  {n:<34}{m*1e3:8.2f}ms median {p95*1e3:8.2f}ms p95 {mx*1e3:8.2f}ms max {c*1e3:8.2f}ms cpu")

rows = []
# CPU time (user and system, children included) is steadier than wall
# time on a loaded machine; it is printed beside each command.
def row(measure, ours, ref, target):
    m, r = statistics.median(ours), statistics.median(ref)
    rows.append(f"ROW\t{measure}\t{m*1e3:.2f}ms\t{r*1e3:.2f}ms\t{m/r:.2f}\t<={target}")

rev = ["git", "rev-parse", "--show-toplevel"]
h = lambda st: hook + ["--state", st]
print("1. paths that capture nothing")
t = compare({
    "git rev-parse --show-toplevel": [(rev, None, f"{tmp}/other")],
    "read-only PreToolUse, unapproved": [(h(state), f"{tmp}/unapproved.json", None)],
    "ignored event, valid consent": [(h(state), f"{tmp}/ignored.json", None)],
    "early exit (foreign --state)": [(h(state + "/"), f"{tmp}/unapproved.json", None)],
})
show(t)
ref = t["git rev-parse --show-toplevel"]
for n in ["read-only PreToolUse, unapproved", "ignored event, valid consent", "early exit (foreign --state)"]:
    row(f"hook: {n} / git rev-parse", t[n], ref, 2.0)

def pair(label, root, pre, post, target, n=None):
    t = compare({
        "git rev-parse + capture": [(rev, None, root), ([driver, "--digest", root], None, None)],
        f"PreToolUse": [(h(state), pre, None)],
        f"PostToolUse": [(h(state), post, None)],
    }, n)
    print(label)
    show(t)
    for name in ["PreToolUse", "PostToolUse"]:
        row(f"hook: {label} {name} / (git rev-parse + capture)", t[name], t["git rev-parse + capture"], target)

pair("2. approved clean 200-file checkout", approved, f"{tmp}/pre.json", f"{tmp}/post.json", 1.5)
if quick:
    for r in rows: print(r)
    sys.exit(0)
pair("3. approved large tree, changes outstanding", big, f"{tmp}/bigpre.json", f"{tmp}/bigpost.json", 1.2,
     max(10, runs // 10))

# An edit pair on the large tree: time and bytes written to the state.
def size(d):
    return sum(os.path.getsize(os.path.join(p, f)) for p, _, fs in os.walk(d) for f in fs)
edit = os.path.join(big, "pkg000", "file001.txt")
orig = open(edit, "rb").read()
try:
    before = size(state)
    t0 = timed(h(state), f"{tmp}/editpre.json")
    with open(edit, "ab") as f: f.write(b"edited by the bench\n")
    t1 = timed(h(state), f"{tmp}/editpost.json")
    print(f"3. edit pair: PreToolUse {t0*1e3:.0f}ms, PostToolUse {t1*1e3:.0f}ms, state grew {(size(state) - before) / 1e6:.1f} MB")
finally:
    open(edit, "wb").write(orig)
for r in rows: print(r)
PY
