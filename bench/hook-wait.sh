#!/usr/bin/env bash
# The review wait of a Stop hook, through the built program, on a small
# approved checkout (200 files) with an agent edit requested for review.
# The watcher is played by this script: it keeps heartbeat.json fresh and
# writes the review feed; the service's health check is a loopback server
# here that counts its requests.
#   1. From the feed turning ready to the waiting Stop's answer, median and
#      p95 over the runs: at most 200 ms + one capture
#      (`velmor-capture-bench --digest` on that checkout).
#   2. One long wait (20 s; 5 s with --quick) for a feed still analysing:
#      CPU of the hook and its children while polling (less that of a 1 s
#      wait, which does the same start and end) at most 2% of a core, at
#      most one health request per 2 s, and no `git` started while polling
#      (execve counted by strace over the hook).
#   3. A Stop with no review in its turn (watcher alive, readiness cached):
#      at most 1.5x (`git rev-parse --show-toplevel` + that capture); a Stop
#      in a checkout the consent does not cover: at most 2x `git rev-parse
#      --show-toplevel`.
# Usage: bench/hook-wait.sh [--quick] [build-dir]   (default build-bench,
#   configured Release when it does not exist yet)
#   --quick: 10 runs each and the 5 s wait (RUNS overrides; default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
runs=${RUNS:-$([ "$quick" = 1 ] && echo 10 || echo 20)}
long=$([ "$quick" = 1 ] && echo 5 || echo 20)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=ON >/dev/null
fi
ninja -C "$build" velmor velmor-capture-bench >/dev/null
bin=$(cd "$build" && pwd)/velmor
driver=$(cd "$build" && pwd)/velmor-capture-bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config"
export HOME=$tmp/home VELMOR_CONFIG_DIR=$tmp/config
unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE

python3 - "$tmp" "$runs" "$long" "$bin" "$driver" <<'PY'
import hashlib, http.server, json, os, socketserver, statistics, subprocess, sys, threading, time
from datetime import datetime, timezone

tmp, runs, long_wait, binary, driver = sys.argv[1:]
runs, long_wait = int(runs), float(long_wait)

health = {"n": 0}
class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        health["n"] += 1
        body = b'{"ok":true}'
        self.send_response(200 if self.path == "/healthz" else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Health)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
api = f"http://127.0.0.1:{server.server_address[1]}/api"

def git(*a, cwd=None):
    subprocess.run(["git", *a], cwd=cwd, check=True, stdout=subprocess.DEVNULL)

def mkrepo(path):
    os.makedirs(path)
    git("init", "-q", "-b", "main", cwd=path)
    for d in range(10):
        os.makedirs(os.path.join(path, f"dir{d}"))
        for f in range(20):
            with open(os.path.join(path, f"dir{d}", f"file{f}.txt"), "w") as out:
                out.write(f"line {d} {f}\n" * 40)
    git("add", "-A", cwd=path)
    git("-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "-m", "base", cwd=path)
    return os.path.realpath(path)

approved = mkrepo(os.path.join(tmp, "approved"))
other = mkrepo(os.path.join(tmp, "other"))
quiet = mkrepo(os.path.join(tmp, "quiet"))
state = os.path.join(tmp, "config", "watch", hashlib.sha256((api + "\0default").encode()).hexdigest())
hook = [binary, "--api-url", api, "watch", "hook", "--agent", "codex", "--state", state]

# The consent as users give it: `watch add --yes --agent both` for the
# two checkouts with reviews (it names their repositories too).
subprocess.run([binary, "--api-url", api, "watch", "add", "--yes", "--agent", "both", approved, quiet], check=True,
               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

def stamp():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f000Z")
def record(kind, key):
    return os.path.join(state, kind, hashlib.sha256(key.encode()).hexdigest() + ".json")
def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)

# The watcher's heartbeat, every 500 ms.
stop_beat = threading.Event()
def beat():
    while not stop_beat.is_set():
        write(os.path.join(state, "heartbeat.json"), stamp())
        stop_beat.wait(0.5)
threading.Thread(target=beat, daemon=True).start()
time.sleep(0.1)

def event(name, session, cwd, tool="", tool_id=""):
    e = {"session_id": session, "turn_id": "t1", "hook_event_name": name, "cwd": cwd}
    if tool:
        e.update(tool_name=tool, tool_use_id=tool_id, tool_input={})
    return json.dumps(e).encode()

def run(data, **kw):
    return subprocess.run(hook, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw).stdout

# One agent edit requested for review, its hypotheses taken as given.
run(event("PreToolUse", "bench", approved, "Edit", "e1"))
with open(os.path.join(approved, "dir0", "file0.txt"), "a") as f:
    f.write("edited\n")
run(event("PostToolUse", "bench", approved, "Edit", "e1"))
state_path = record("repositories", approved)
st = json.load(open(state_path))
st["HypothesesSubmitted"] = True
st["InlineWaited"] = True
write(state_path, st)
fingerprint = st["Fingerprint"]
turn_path = record("turns", "bench")
turn0 = json.load(open(turn_path))

def feed(status, review):
    write(record("reviews", approved), {
        "StatusCheckedAt": "0001-01-01T00:00:00Z", "BaseRef": "", "TargetTreeHash": "", "Anonymous": False,
        "Owner": {"session": "bench", "turn": "t1"}, "Fingerprint": fingerprint, "ReviewID": review,
        "URL": "https://review.test/" + review, "AssessmentStatus": status, "FailureCode": "",
        "Leads": [{"ID": "a" * 64, "Path": "dir0/file0.txt", "Line": 41, "Concern": "c", "Check": "k"}],
        "Updated": stamp()})

def stats(xs):
    xs = sorted(xs)
    return statistics.median(xs), xs[min(len(xs) - 1, int(len(xs) * 0.95))], xs[-1]

rows = []
def row(measure, ours, ref, target):
    rows.append(f"ROW\t{measure}\t{ours*1e3:.2f}ms\t{ref*1e3:.2f}ms\t{ours/ref:.2f}\t<={target}")

def timed(argv, data=None, cwd=None):
    t = time.perf_counter()
    subprocess.run(argv, input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
    return time.perf_counter() - t

capture = [timed([driver, "--digest", approved]) for _ in range(runs)]
cap_m = statistics.median(capture)

# 1. Ready to answer: the Stop waits on an analysing feed; the feed turns
# ready; the time until the hook has answered.
latency = []
for i in range(runs):
    write(turn_path, turn0)
    review = f"rev-{i}"
    feed("analyzing", review)
    p = subprocess.Popen(hook, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(event("Stop", "bench", approved)); p.stdin.close()
    time.sleep(0.35 + 0.013 * i)  # spread over the poll phase
    t = time.perf_counter()
    feed("ready", review)
    out = p.stdout.read(); p.wait()
    latency.append(time.perf_counter() - t)
    assert b'"decision":"block"' in out, out
m, p95, mx = stats(latency)
print(f"feed ready -> Stop answer: {m*1e3:.1f}ms median {p95*1e3:.1f}ms p95 {mx*1e3:.1f}ms max; "
      f"capture {cap_m*1e3:.1f}ms median")
row("hook-wait ready->answer median", m, 0.2 + cap_m, "1.0")
row("hook-wait ready->answer p95", p95, 0.2 + cap_m, "1.0")

# 2. A long wait: CPU and health requests (the readiness cache cleared
# first). The Stop's own steps (resolution, the cleanup's capture, the
# digest once the feed is ready) are the same in a 1 s wait; the
# difference is the polling's. Then a 3 s wait under strace for the
# programs started between its first second and the feed turning ready.
def long_stop(seconds, argv):
    write(turn_path, turn0)
    feed("analyzing", f"rev-long-{seconds}")
    try:
        os.remove(os.path.join(state, "hook-service.json"))
    except FileNotFoundError:
        pass
    health["n"] = 0
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(event("Stop", "bench", approved)); p.stdin.close()
    time.sleep(seconds)
    turned = time.time()
    feed("ready", f"rev-long-{seconds}")
    p.stdout.read()
    _, _, ru = os.wait4(p.pid, 0)
    return ru.ru_utime + ru.ru_stime, turned

cpu_short, _ = long_stop(1.0, hook)
cpu, _ = long_stop(long_wait, hook)
requests = health["n"]
polling = max(0.0, cpu - cpu_short) / (long_wait - 1.0)
trace = os.environ.get("HOOK_WAIT_TRACE") or os.path.join(tmp, "execve.txt")
_, turned = long_stop(3.0, ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=execve", "-ttt", "-o", trace, *hook])
execs = [l for l in open(trace) if "execve(" in l]
first = float(execs[0].split()[1]) if execs else 0.0
git_polled = [l for l in execs if "git" in l and first + 1.0 < float(l.split()[1]) < turned]
print(f"{long_wait:.0f}s wait: {cpu*1e3:.0f}ms CPU in all, {cpu_short*1e3:.0f}ms in a 1s wait: polling "
      f"{100*polling:.2f}% of a core; {requests} health requests; {len(git_polled)} git started while polling")
rows.append(f"ROW\thook-wait polling CPU\t{100*polling:.2f}%\t2.00%\t{polling/0.02:.2f}\t<=1.0")
allowed = long_wait / 2 + 1
rows.append(f"ROW\thook-wait health requests\t{requests}req\t{allowed:.0f}req\t{requests/allowed:.2f}\t<=1.0")
rows.append(f"ROW\thook-wait git while polling\t{len(git_polled)}git\t0git\t{len(git_polled):.2f}\t<=0")

# 3. Stops that wait for nothing.
subprocess.run(hook, input=event("PreToolUse", "quiet", quiet, "Bash", "q1"), stdout=subprocess.DEVNULL)
subprocess.run(hook, input=event("PostToolUse", "quiet", quiet, "Bash", "q1"), stdout=subprocess.DEVNULL)
cases = {
    "no review": (event("Stop", "quiet", quiet), quiet),
    "not covered": (event("Stop", "other", other), other),
}
times = {k: [] for k in cases}
revparse = {k: [] for k in cases}
capq = []
for _ in range(runs):
    for k, (data, cwd) in cases.items():
        times[k].append(timed(hook, data))
        revparse[k].append(timed(["git", "rev-parse", "--show-toplevel"], cwd=cwd))
    capq.append(timed([driver, "--digest", quiet]))
no_m = statistics.median(times["no review"])
ref = statistics.median(revparse["no review"]) + statistics.median(capq)
print(f"Stop, no review: {no_m*1e3:.2f}ms median vs {ref*1e3:.2f}ms (rev-parse + capture)")
row("hook-wait Stop without review", no_m, ref, "1.5")
nc_m = statistics.median(times["not covered"])
nc_ref = statistics.median(revparse["not covered"])
print(f"Stop, not covered: {nc_m*1e3:.2f}ms median vs {nc_ref*1e3:.2f}ms (rev-parse)")
row("hook-wait Stop not covered", nc_m, nc_ref, "2.0")
stop_beat.set()
server.shutdown()
print("\n".join(rows))
PY
