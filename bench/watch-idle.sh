#!/usr/bin/env bash
# The background watcher at rest, beside the bounds it must keep: 20
# checkouts registered (5 approved and active: 3 configured, 2 found by
# agents today, one of which is then deleted from disk; 15 without agent
# activity for a month), the watcher started detached against
# velmor-standin, then left alone.
#   1. CPU time of the watcher with its children (git among them) over the
#      idle window: at most 1% of a core.
#   2. git started for the deleted checkout: none.
#   3. Linked-worktree scans (`git worktree list` in one checkout): at most
#      one per 5 s.
#   4. Start to ready (process.json written and the heartbeat fresh): at
#      most 0.5 s.
#   5. paused.json written to the process's exit: at most 1 s.
# git is counted through a wrapper first in PATH that logs each start.
# Usage: bench/watch-idle.sh [--quick] [build-dir]
#   --quick: a 20 s idle window instead of 120 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
idle=${IDLE_SECONDS:-$([ "$quick" = 1 ] && echo 20 || echo 120)}
ninja -C "$build" velmor velmor-standin >/dev/null
bin=$(cd "$build" && pwd)/velmor

work=$(mktemp -d)
source bench/standin.sh
cleanup() {
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT
start_standin

mkdir -p "$work/home" "$work/bin"
export HOME=$work/home VELMOR_CONFIG_DIR=$work/config
mkdir -m 0700 "$VELMOR_CONFIG_DIR"
unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
realgit=$(command -v git)
cat >"$work/bin/git" <<SH
#!/bin/sh
printf '%s\t%s\n' "\$PWD" "\$*" >>"$work/git.log"
exec "$realgit" "\$@"
SH
chmod +x "$work/bin/git"

for i in $(seq -w 1 20); do
  d=$work/checkouts/c$i
  mkdir -p "$d"
  "$realgit" -C "$d" init -q -b main
  for f in $(seq 20); do echo "file $f of $i" >"$d/f$f.txt"; done
  "$realgit" -C "$d" add -A
  "$realgit" -C "$d" -c user.name=b -c user.email=b@example.com commit -q -m base
done
checkouts=$(cd "$work/checkouts" && pwd -P)
deleted=$checkouts/c05

standin_login "$VELMOR_CONFIG_DIR" "$bin"
# The three configured checkouts approved as users approve them.
"$bin" --api-url "$api" watch add --yes --agent both "$checkouts"/c0{1,2,3} >/dev/null
python3 - "$api" "$VELMOR_CONFIG_DIR" "$checkouts" <<'PY'
import hashlib, json, os, sys, time
sys.path.insert(0, "bench")
import bench_state
api, config, checkouts = sys.argv[1:]
state = os.path.join(config, "watch", hashlib.sha256((api + "\0default").encode()).hexdigest())
paths = [os.path.join(checkouts, f"c{i:02}") for i in range(1, 21)]
# Every repository approved by its identity, as a setup of all twenty
# names them, the directories staying the three configured (watch add
# would list each checkout it names among them): the identities computed
# here must be the ones watch add wrote for those three.
cfg_path = os.path.join(state, "config.json")
cfg = json.load(open(cfg_path))
ids = [bench_state.repository_id(p) for p in paths]
if cfg["directories"] != paths[:3] or cfg["repository_ids"] != ids[:3]:
    sys.exit(f"watch add approved {cfg['directories']} as {cfg['repository_ids']}, not {paths[:3]} as {ids[:3]}")
cfg["repository_ids"] = ids
bench_state.replace_json(cfg_path, cfg)
# Agents found two more today and the other 15 a month ago.
month = time.time() - 30 * 86400
for i, p in enumerate(paths[3:]):
    bench_state.write_discovered(state, p, month if i >= 2 else None)
PY
state=$(python3 -c 'import hashlib,os,sys; print(os.path.join(sys.argv[2], "watch", hashlib.sha256((sys.argv[1] + "\0default").encode()).hexdigest()))' "$api" "$VELMOR_CONFIG_DIR")

python3 - "$bin" "$api" "$state" "$work" "$deleted" "$idle" "$checkouts" <<'PY'
import os, subprocess, sys, time, shutil
bin, api, state, work, deleted, idle, checkouts = sys.argv[1:]
idle = float(idle)
env = dict(os.environ, PATH=f"{work}/bin:" + os.environ["PATH"])
log = os.path.join(work, "git.log")

def start():
    for f in ("process.json", "heartbeat.json"):
        try: os.unlink(os.path.join(state, f))
        except FileNotFoundError: pass
    t = time.perf_counter()
    p = subprocess.Popen([bin, "--api-url", api, "watch", "managed", "--managed-session", "BENCH"], env=env,
                         cwd=checkouts, stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "watch.out"), "a"),
                         stderr=subprocess.STDOUT, start_new_session=True)
    while not (os.path.exists(os.path.join(state, "process.json")) and os.path.exists(os.path.join(state, "heartbeat.json"))):
        if p.poll() is not None:
            sys.exit("watcher ended: " + open(os.path.join(work, "watch.out")).read())
        time.sleep(0.002)
    return p, time.perf_counter() - t

def stop(p):
    with open(os.path.join(state, "paused.json"), "w") as f: f.write('"2026-01-01T00:00:00Z"')
    t = time.perf_counter()
    p.wait(timeout=30)
    took = time.perf_counter() - t
    os.unlink(os.path.join(state, "paused.json"))
    return took

def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime (fields 14-17)
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")

# Start and stop, a few times for their medians.
readies, exits = [], []
for _ in range(5):
    p, ready = start()
    readies.append(ready)
    time.sleep(0.3)
    exits.append(stop(p))

shutil.rmtree(deleted)
open(os.path.join(work, "watch.out"), "w").close()
p, _ = start()
time.sleep(5)  # the loops' first uploads and scans settle
open(log, "w").close()
c0, t0 = cpu(p.pid), time.perf_counter()
time.sleep(idle)
c1, t1 = cpu(p.pid), time.perf_counter()
stop(p)
lines = open(log).read().splitlines()
share = (c1 - c0) / (t1 - t0) * 100
dead = sum(1 for l in lines if deleted in l)
# Scans per checkout: the most any one checkout was asked for its list.
per = {}
for l in lines:
    if "worktree list" in l:
        per[l.split("\t")[0]] = per.get(l.split("\t")[0], 0) + 1
scans = max(per.values(), default=0)
allowed_scans = (t1 - t0) / 5
med = lambda xs: sorted(xs)[len(xs) // 2]
print(f"idle window {t1 - t0:.1f}s: cpu {c1 - c0:.2f}s ({share:.2f}% of a core), git starts {len(lines)}, "
      f"for the deleted checkout {dead}, worktree scans of one checkout at most {scans}")
watching = sum(1 for l in open(os.path.join(work, "watch.out")) if "] Watching " in l)
print(f"checkouts watched: {watching} (the four active ones left on disk)")
print(f"start to ready: median {med(readies) * 1000:.0f}ms (max {max(readies) * 1000:.0f}ms); "
      f"pause to exit: median {med(exits) * 1000:.0f}ms (max {max(exits) * 1000:.0f}ms)")
row = lambda *f: print("ROW\t" + "\t".join(f))
row("watch idle: cpu with children (20 checkouts)", f"{share:.2f}%", "1%", f"{share / 1:.2f}", "<=1.0")
row("watch idle: git starts for a deleted checkout", str(dead), "0", f"{dead:.2f}", "<=0")
row("watch idle: worktree scans per 5 s", f"{scans}/{t1 - t0:.0f}s", f"{allowed_scans:.0f}/{t1 - t0:.0f}s",
    f"{scans / allowed_scans:.2f}", "<=1.0")
row("watch: start to ready", f"{max(readies) * 1000:.0f}ms", "500ms", f"{max(readies) / 0.5:.2f}", "<=1.0")
row("watch: pause to exit", f"{max(exits) * 1000:.0f}ms", "1000ms", f"{max(exits) / 1.0:.2f}", "<=1.0")
PY
