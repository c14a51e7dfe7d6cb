#!/usr/bin/env bash
# The installed hook line as the agents run it: `dash -c` over the line
# `watch add --yes` wrote into Codex's hooks.json (its `env
# VELMOR_CONFIG_DIR=` prefix, the quoted executable and state directory,
# and the `|| printf '{}'` fallback), beside one `git rev-parse
# --show-toplevel` in the same checkout. Runs interleave round-robin, one
# process per run, the event on standard input from a file; median, p95
# and maximum are printed.
#   1. an ignored event (Notification) under a valid consent;
#   2. an early "{}" (watching paused, the event never read).
# Target for each: at most 2x the reference.
# Usage: bench/hook-line.sh [--quick] [build-dir]   (default build-bench,
#   configured RelWithDebInfo when it does not exist yet)
#   --quick: 20 runs each (RUNS overrides; default 200).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
runs=${RUNS:-$([ "$quick" = 1 ] && echo 20 || echo 200)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" velmor >/dev/null
bin=$(cd "$build" && pwd)/velmor

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A configuration root whose path needs the line's quoting.
config="$tmp/it's config"
mkdir -p "$tmp/home" "$config"
export HOME=$tmp/home
unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE CODEX_HOME CLAUDE_CONFIG_DIR
api=http://127.0.0.1:9/api
repo=$tmp/repo
git init -q -b main "$repo"
echo one >"$repo/a.txt"
git -C "$repo" add -A
git -C "$repo" -c user.name=b -c user.email=b@example.com commit -q -m base
VELMOR_CONFIG_DIR=$config "$bin" --api-url "$api" watch add --yes "$repo" >/dev/null

python3 - "$HOME/.codex/hooks.json" "$config" "$api" "$repo" "$runs" <<'PY'
import hashlib, json, os, statistics, subprocess, sys, time
hooks, config, api, repo, runs = sys.argv[1:]
runs = int(runs)

def commands(j):
    if isinstance(j, dict):
        for k, v in j.items():
            if k == "command" and isinstance(v, str) and "watch hook" in v:
                yield v
            else:
                yield from commands(v)
    elif isinstance(j, list):
        for v in j:
            yield from commands(v)
line = next(commands(json.load(open(hooks))))
state = os.path.join(config, "watch", hashlib.sha256((api + "\0default").encode()).hexdigest())
event = os.path.join(os.path.dirname(config), "event.json")
with open(event, "w") as f:
    json.dump({"session_id": "bench", "turn_id": "t1", "hook_event_name": "Notification", "cwd": repo}, f)

def timed(argv, stdin=None):
    with open(stdin or os.devnull, "rb") as f:
        t = time.perf_counter()
        subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=repo)
        return time.perf_counter() - t

def answer():
    with open(event, "rb") as f:
        out = subprocess.run(["dash", "-c", line], stdin=f, capture_output=True, cwd=repo).stdout
    assert isinstance(json.loads(out), dict), out
    return out

rev = ["git", "rev-parse", "--show-toplevel"]
hook = ["dash", "-c", line]
rows = []
def phase(label, measure):
    print(f"{label}: answers {answer()!r}")
    times = {"git rev-parse --show-toplevel": [], "hook line (dash -c)": []}
    for _ in range(2):
        timed(rev); timed(hook, event)
    for _ in range(runs):
        times["git rev-parse --show-toplevel"].append(timed(rev))
        times["hook line (dash -c)"].append(timed(hook, event))
    for n, xs in times.items():
        xs = sorted(xs)
        p95 = xs[min(len(xs) - 1, int(len(xs) * 0.95))]
        print(f"  {n:<32}{statistics.median(xs)*1e3:8.2f}ms median {p95*1e3:8.2f}ms p95 {xs[-1]*1e3:8.2f}ms max")
    m = statistics.median(times["hook line (dash -c)"])
    r = statistics.median(times["git rev-parse --show-toplevel"])
    rows.append(f"ROW\t{measure}\t{m*1e3:.2f}ms\t{r*1e3:.2f}ms\t{m/r:.2f}\t<=2.0")

phase("1. ignored event, valid consent", "hook line: ignored event, valid consent (dash -c) / git rev-parse")
with open(os.path.join(state, "paused.json"), "w") as f:
    f.write('"2026-01-01T00:00:00Z"')
phase("2. early {} (paused)", "hook line: early {} (dash -c) / git rev-parse")
for r in rows:
    print(r)
PY
