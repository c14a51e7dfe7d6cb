#!/usr/bin/env bash
# The installed hook line as the agents run it: `dash -c` over the lines
# `watch add --yes` wrote into Codex's hooks.json (the quoted executable
# and state directory, the `|| printf '{}'` fallback), beside one `git
# rev-parse --show-toplevel` in the same checkout. Two lines: the usual
# one, for the default configuration root, and the one a set
# VELMOR_CONFIG_DIR gives, which starts `env` first (its root's path
# needs the line's quoting). Runs interleave round-robin, one process per
# run, the event on standard input from a file; median, p95 and maximum
# are printed.
#   1. an ignored event (Notification) under a valid consent;
#   2. an early "{}" (watching paused, the event never read).
# Target for each: at most 2x the reference. Beside them, where the time
# goes: the shell (and env) the line starts before the program, and the
# program alone.
# Usage: bench/hook-line.sh [--quick] [build-dir]   (default build-bench,
#   configured RelWithDebInfo when it does not exist yet)
#   --quick: 20 runs each (RUNS overrides; default 200).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
runs=${RUNS:-$([ "$quick" = 1 ] && echo 20 || echo 200)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON >/dev/null
fi
ninja -C "$build" velmor >/dev/null
bin=$(cd "$build" && pwd)/velmor

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
config="$tmp/it's config"
mkdir -p "$tmp/home" "$config"
export HOME=$tmp/home
unset VELMOR_CONFIG_DIR VELMOR_API_URL VELMOR_PROFILE XDG_CONFIG_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE \
  CODEX_HOME CLAUDE_CONFIG_DIR
api=http://127.0.0.1:9/api
repo=$tmp/repo
git init -q -b main "$repo"
echo one >"$repo/a.txt"
git -C "$repo" add -A
git -C "$repo" -c user.name=b -c user.email=b@example.com commit -q -m base
"$bin" --api-url "$api" watch add --yes "$repo" >/dev/null
VELMOR_CONFIG_DIR=$config "$bin" --api-url "$api" watch add --yes "$repo" >/dev/null

python3 - "$HOME/.codex/hooks.json" "$HOME/.config/velmor" "$config" "$api" "$repo" "$runs" <<'PY'
import hashlib, json, os, shlex, statistics, subprocess, sys, time
hooks, plainRoot, envRoot, api, repo, runs = sys.argv[1:]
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
found = list(dict.fromkeys(commands(json.load(open(hooks)))))
digest = hashlib.sha256((api + "\0default").encode()).hexdigest()
lines = [("default root", next(l for l in found if not l.startswith("env ")), os.path.join(plainRoot, "watch", digest)),
         ("VELMOR_CONFIG_DIR set", next(l for l in found if l.startswith("env ")), os.path.join(envRoot, "watch", digest))]
event = os.path.join(os.path.dirname(envRoot), "event.json")
with open(event, "w") as f:
    json.dump({"session_id": "bench", "turn_id": "t1", "hook_event_name": "Notification", "cwd": repo}, f)

def timed(argv, stdin=None):
    with open(stdin or os.devnull, "rb") as f:
        t = time.perf_counter()
        subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=repo)
        return time.perf_counter() - t

def answer(line):
    with open(event, "rb") as f:
        out = subprocess.run(["dash", "-c", line], stdin=f, capture_output=True, cwd=repo).stdout
    assert isinstance(json.loads(out), dict), out
    return out

fallback = " 2>/dev/null || printf '{}'"
rev = ["git", "rev-parse", "--show-toplevel"]
rows = []
def phase(label, what, line):
    print(f"{label}: answers {answer(line)!r}")
    prefix = "env VELMOR_CONFIG_DIR=/ " if line.startswith("env ") else ""
    cases = {"git rev-parse --show-toplevel": (rev, None),
             "hook line (dash -c)": (["dash", "-c", line], event),
             "  of it: the shell" + (" and env" if prefix else ""): (["dash", "-c", prefix + "true" + fallback], None),
             "  of it: the program": (shlex.split(line.removesuffix(fallback)), event)}
    times = {n: [] for n in cases}
    for _ in range(2):
        for argv, stdin in cases.values(): timed(argv, stdin)
    for _ in range(runs):
        for n, (argv, stdin) in cases.items(): times[n].append(timed(argv, stdin))
    for n, xs in times.items():
        xs = sorted(xs)
        p95 = xs[min(len(xs) - 1, int(len(xs) * 0.95))]
        print(f"  {n:<32}{statistics.median(xs)*1e3:8.2f}ms median {p95*1e3:8.2f}ms p95 {xs[-1]*1e3:8.2f}ms max")
    m = statistics.median(times["hook line (dash -c)"])
    r = statistics.median(times["git rev-parse --show-toplevel"])
    # The line for a set VELMOR_CONFIG_DIR starts `env` as it must: a
    # process more than the reference, which bench/all.sh lists apart.
    note = "\tprescribed process: env" if prefix else ""
    rows.append(f"ROW\thook line ({what}): {label} / git rev-parse\t{m*1e3:.2f}ms\t{r*1e3:.2f}ms\t{m/r:.2f}\t<=2.0{note}")

for what, line, state in lines:
    print(f"{what}: {line}")
    phase("ignored event, valid consent", what, line)
    with open(os.path.join(state, "paused.json"), "w") as f:
        f.write('"2026-01-01T00:00:00Z"')
    phase("early {} (paused)", what, line)
for r in rows:
    print(r)
PY
