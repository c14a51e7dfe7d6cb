#!/usr/bin/env bash
# A tree of 20,000 files, 10,000 bytes each (about 200 MB), recorded as a
# capture does and uploaded to the stand-in (a separate process, so its
# memory is not counted; a fresh one per run, so every blob is sent), next
# to `tar c | gzip -1 | sha256sum` of the same tree: the level the packs
# use. Both run in turn, several times, in the same run; medians are shown.
# Prints time, bytes and peak memory of both, then one ROW line per target.
# Usage: bench/upload.sh [--quick] [build-dir]
#   --quick: 4,000 files, three rounds (one round reads the noise of the
#   machine more than the upload).
#   BEFORE=path/to/another/velmor-upload-bench adds its runs (rows "before"),
#   e.g. a driver built from main, for a before-and-after table of one run.
set -euo pipefail
cd "$(dirname "$0")/.."
files=20000 rounds=3
if [ "${1:-}" = --quick ]; then
  files=4000
  shift
fi
build=${1:-build}
before=${BEFORE:-}
ninja -C "$build" velmor-upload-bench velmor-standin >/dev/null
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
source bench/standin.sh
cleanup() { stop_standin; rm -rf "$work"; }
trap cleanup EXIT

"$build/velmor-upload-bench" make "$work/tree" "$files" 10000

# pipeline: wall seconds, peak KiB of its largest step, compressed bytes.
pipeline() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/pipe.time" bash -c \
    "tar -C '$work' -c tree | gzip -1 | tee >(wc -c >'$work/gz.bytes') | sha256sum >/dev/null"
  sleep 0.1  # the byte count's subshell
  echo "pipeline $(cat "$work/pipe.time") $(cat "$work/gz.bytes")" >>"$work/results"
}

# name driver: the driver's own line, which times capture and upload.
ours() {
  start_standin
  local line
  line=$(/usr/bin/time -f "%U %S" -o "$work/driver.time" "$2" upload "$work/tree" "$api")
  stop_standin
  echo "$1 $line $(awk '{printf "cputime=%.2f", $1 + $2}' "$work/driver.time")" >>"$work/results"
}

for _ in $(seq "$rounds"); do
  pipeline
  ours ours "$build/velmor-upload-bench"
  if [ -n "$before" ]; then ours before "$before"; fi
done

python3 - "$work/results" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, rest = line.split(" ", 1)
    if name == "pipeline":
        t, kib, user, sys_, gz = rest.split()
        runs.setdefault(name, []).append({"time": float(t), "peak": int(kib) / 1024, "bytes": int(gz),
                                          "cpu": float(user) + float(sys_)})
        continue
    kv = dict(m.groups() for m in re.finditer(r"(\w+)=([\d.]+)", rest))
    sent = float(kv["sent"])
    # An older driver prints the bytes sent in MiB.
    sent = sent * 1048576 if "sent=" + kv["sent"] + "MiB" in rest else sent
    run = {"time": float(kv["time"]), "peak": float(kv["peak_rss"]), "bytes": sent}
    for k in ("capture", "describe", "fill", "put", "confirm", "finalize"):
        run[k] = float(kv.get(k, "nan"))
    run["cpu"] = float(kv["cputime"])
    runs.setdefault(name, []).append(run)
med = {n: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for n, rs in runs.items()}
p = med["pipeline"]
def secs(m, k):
    return f"{m[k]:.2f}s" if k in m and m[k] == m[k] else "-"
print(f"{'':10}{'time':>9}{'/pipeline':>10}{'cpu':>9}{'/pipeline':>10}{'sent':>12}{'/gzip -1':>9}{'peak':>10}")
for name, m in med.items():
    cpu = f"{m['cpu'] / p['cpu']:.2f}" if m["cpu"] == m["cpu"] else "-"
    print(f"{name:10}{m['time']:>8.2f}s{m['time'] / p['time']:>10.2f}{secs(m, 'cpu'):>9}{cpu:>10}"
          f"{m['bytes'] / 1048576:>9.1f}MiB{m['bytes'] / p['bytes']:>9.3f}{m['peak']:>7.1f}MiB")
print(f"({len(runs['pipeline'])} rounds, medians; pipeline peak is that of its largest step, its cpu that of all"
      " three; ours times capture and upload, its cpu is its own, not the stand-in's)")
# Where the driver's time goes: capture, then per round of at most 256
# blobs the description or finalize, filling and registering the pack, its
# PUT (the stand-in checking every member before it answers), its confirm.
phases = ("capture", "describe", "fill", "put", "confirm", "finalize")
for name, m in med.items():
    if name != "pipeline" and m.get("fill") == m.get("fill"):
        print(f"{name} phases: " + " ".join(f"{k}={secs(m, k)}" for k in phases))
o = med["ours"]
rows = [
    ("upload time vs tar|gzip -1|sha256sum", f"{o['time']:.2f}s", f"{p['time']:.2f}s", o["time"] / p["time"], "<=1.0"),
    ("upload peak memory vs 64 MiB bound", f"{o['peak']:.1f}MiB", "64.0MiB", o["peak"] / 64, "<=1.0"),
    # Each blob is its own gzip member (header, trailer, no shared
    # dictionary), so the packs run a little over one stream of the tree.
    ("upload pack bytes vs gzip -1 of the tree", f"{o['bytes'] / 1048576:.1f}MiB", f"{p['bytes'] / 1048576:.1f}MiB",
     o["bytes"] / p["bytes"], "<=1.1"),
]
for r in rows:
    print(f"ROW\t{r[0]}\t{r[1]}\t{r[2]}\t{r[3]:.2f}\t{r[4]}")
PY
