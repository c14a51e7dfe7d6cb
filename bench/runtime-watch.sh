#!/usr/bin/env bash
# The runtimes' supervisor and the hook fan-out once preparation and
# forwarding run for real, on stripped copies of the built program:
#   1. `watch supervise` over five idle release runtimes (empty state
#      directories named after stable releases, so every pass reads them
#      and, after the grace period, suspends them by markers): CPU of the
#      supervisor with its children over the idle window, at most 1% of a
#      core.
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
    python3 - "$exe" http://127.0.0.1:9/api "$idle" <<'PY'
import hashlib, json, os, subprocess, sys, time
exe, api, idle = sys.argv[1:]
idle = float(idle)
consent = os.path.join(os.environ["VELMOR_CONFIG_DIR"], "watch",
                       hashlib.sha256((api + "\0default").encode()).hexdigest())
os.makedirs(consent, mode=0o700)
json.dump({"explicit_consent": True, "version": 1, "api_url": api, "profile": "default", "directories": [],
           "consented_at": "2026-01-01T00:00:00Z"}, open(os.path.join(consent, "config.json"), "w"))
for i in range(1, 6):
    os.makedirs(os.path.join(consent, "runtimes", f"2026.11.20.{i}"))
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
}

supervisor_rows
fanout_rows
