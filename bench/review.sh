#!/usr/bin/env bash
# velmor review end to end against velmor-standin (a separate process, so
# its memory is not counted) on the capture benchmark's worktree: 20,000
# text files of about 200 MB, committed and packed, with a few hundred
# files modified or new. Two runs of `velmor review --wait=none`:
#   run 1  the first review of the checkout (nothing cached, nothing held)
#   run 2  after appending one line to one file
# For each run: wall time, the phases read from standard-error lines
# timestamped as they arrive (capture and diff until the header line,
# upload until "contents ready", then the start), the request-body bytes
# the stand-in received (upload steps apart from the start, which carries
# the diff) and peak memory. Beside them, in the same run, the references:
# `git add -A && git write-tree` (the capture phase's) and the capture
# alone, kept as a manifest as the review keeps it (so that the diff's
# share shows).
# Then the one-line edit judged on two trees, this one and one shaped like
# a real repository (bench/capture_tree.sh's makeRepoTree: 10,000 files in
# 1,040 directories, some large, an ignored build output), each on all
# cores and on two (taskset -c 0,1): an appended line and a review,
# interleaved with Git's reference on the same cores, REPS times (default
# 7, 3 with --quick); the median ratio is a ROW line each, as is run 1's
# memory.
# Usage: bench/review.sh [--quick] [build-dir] [tree-dir] [repository-tree-dir]
#   --quick: a tree of 4,000 files (about 40 MB) beside the repository-shaped one.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-review-bench-quick-tree} reps=${REPS:-3}
else
  dirs=198 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-review-bench-tree} reps=${REPS:-7}
fi
repotree=${args[2]:-${TMPDIR:-/tmp}/velmor-review-bench-repository-tree}
ninja -C "$build" velmor velmor-standin velmor-capture-bench >/dev/null
build=$(cd "$build" && pwd)
velmor=$build/velmor
driver=$build/velmor-capture-bench

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"
makeRepoTree "$repotree"

# The files the edits change, put back as they were at the end.
target=$tree/pkg010/file050.txt
repotarget=$repotree/src05/mod05/part1.txt
work=$(mktemp -d)
cp "$target" "$work/target.orig"
cp "$repotarget" "$work/repotarget.orig"
source bench/standin.sh
cleanup() {
  cp "$work/target.orig" "$target"
  cp "$work/repotarget.orig" "$repotarget"
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT
start_standin

# A throw-away configuration, logged in to the stand-in by `velmor login`
# (which the stand-in approves at once).
export VELMOR_CONFIG_DIR=$work/config
mkdir -m 0700 "$VELMOR_CONFIG_DIR"
"$velmor" --api-url "$api" login </dev/null >/dev/null
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE

# References: Git's own capture of the same changes, and ours alone.
index=$work/index
t0=$(date +%s.%N)
(cd "$tree" && GIT_INDEX_FILE=$index git add -A && GIT_INDEX_FILE=$index git write-tree >/dev/null)
t1=$(date +%s.%N)
git_s=$(python3 -c "print($t1 - $t0)")
capture_s=$("$driver" --report --keep-manifest "$tree" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')

# One review with its standard error timestamped line by line.
review() {
  local n=$1
  python3 - "$velmor" "$tree" "$api" "$work/run$n" <<'PY'
import os, resource, subprocess, sys, time
velmor, tree, api, prefix = sys.argv[1:5]
start = time.monotonic()
p = subprocess.Popen([velmor, "--api-url", api, "review", "--wait=none"], cwd=tree,
                     stdout=open(prefix + ".out", "w"), stderr=subprocess.PIPE, text=True)
with open(prefix + ".err", "w") as log:
    for line in p.stderr:
        log.write(f"{time.monotonic() - start:9.3f} {line}")
p.wait()
wall = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
open(prefix + ".stats", "w").write(f"wall={wall:.3f} peak={peak} status={p.returncode}\n")
PY
  kill -USR1 "$standin_pid"
  for _ in $(seq 100); do [ "$(wc -l <"$work/standin.out")" -gt "$n" ] && break; sleep 0.05; done
  sed -n "$((n + 1))p" "$work/standin.out" >"$work/run$n.bytes"
}

review 1
echo "appended by the review benchmark" >>"$target"
review 2
gz=$(gzip -c "$target" | wc -c)

python3 - "$work" "$git_s" "$capture_s" "$gz" <<'PY'
import re, sys
work, git_s, capture_s, gz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
units = {"B": 1, "KiB": 1024, "MiB": 1024**2, "GiB": 1024**3}
print(f"references: git add -A && git write-tree {git_s:.2f} s; capture alone {capture_s:.2f} s")
rows = []
for n in (1, 2):
    stats = dict(kv.split("=") for kv in open(f"{work}/run{n}.stats").read().split())
    bytes_ = dict(kv.split("=") for kv in open(f"{work}/run{n}.bytes").read().split())
    lines = [(float(l[:9]), l[10:].rstrip("\n")) for l in open(f"{work}/run{n}.err") if len(l) > 10]
    def at(pattern):
        return next(t for t, text in lines if re.search(pattern, text))
    header, ready = at(r" \u00b7 (\w{7}|working tree)$"), at(r"contents ready in")
    wall = float(stats["wall"])
    src = re.search(r"\(([\d.]+) (\w+) source\)", next(t for _, t in lines if "source)." in t))
    content = float(src.group(1)) * units[src.group(2)]
    upload = sum(int(bytes_[k]) for k in ("describe", "proofs", "packs", "upload", "finalize") if k in bytes_)
    peak = int(stats["peak"])
    print(f"run {n}: status {stats['status']}, wall {wall:.2f} s")
    print(f"  capture+diff {header:.2f} s (diff about {max(header - capture_s, 0):.2f} s, "
          f"{max(header - capture_s, 0) / capture_s * 100:.0f}% of capture; target < 10%)")
    print(f"  upload {ready - header:.2f} s, start {wall - ready:.2f} s")
    print(f"  request bodies: upload {upload} B ({' '.join(f'{k}={v}' for k, v in bytes_.items() if k != 'start')}), "
          f"start {bytes_.get('start', '0')} B")
    print(f"  peak memory {peak / 1e6:.0f} MB for {content / 1e6:.0f} MB captured = {peak / content:.2f}x (target < 3)")
    if n == 1:
        rows.append(("review, first run: peak memory / content", f"{peak / 1e6:.0f}MB", f"{content / 1e6:.0f}MB", f"{peak / content:.2f}", "<=3"))
    if n == 2:
        data = int(bytes_.get("upload", 0))
        print(f"  changed file {gz} B compressed: pack data {data} B (target <= {gz * 1.05:.0f} B, the file + 5%), "
              f"description and control requests {upload - data} B; upload and start {wall - header:.2f} s (target < 1 s)")
for r in rows:
    print("ROW\t" + "\t".join(r))
PY

# The one-line edit, interleaved with Git's reference on the same cores.
python3 - "$velmor" "$api" "$work" "$reps" "$tree" "$target" "$repotree" "$repotarget" <<'PY'
import os, statistics, subprocess, sys, time
velmor, api, work, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
trees = [("flat tree", sys.argv[5], sys.argv[6]), ("repository-shaped tree", sys.argv[7], sys.argv[8])]
index = os.path.join(work, "edit-index")
genv = dict(os.environ, GIT_INDEX_FILE=index)

def run(pin, argv, cwd, env=None):
    t = time.perf_counter()
    p = subprocess.run(pin + argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wall = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed in {cwd}")
    return wall

review = [velmor, "--api-url", api, "review", "--wait=none"]
git = ["sh", "-c", "git add -A && git write-tree >/dev/null"]
for label, tree, target in trees:
    run([], review, tree)  # the checkout's first review, on its own
    for cores, pin in (("all cores", []), ("two cores", ["taskset", "-c", "0,1"])):
        ours, ref = [], []
        for i in range(reps):
            with open(target, "a") as f:
                f.write(f"appended by the review benchmark {cores} {i}\n")
            ours.append(run(pin, review, tree))
            if os.path.exists(index):
                os.unlink(index)
            ref.append(run(pin, git, tree, genv))
        ratio = statistics.median(o / r for o, r in zip(ours, ref))
        m, r = statistics.median(ours), statistics.median(ref)
        print(f"one-line edit, {label}, {cores}: review {m * 1e3:.0f} ms, git add -A && git write-tree {r * 1e3:.0f} ms "
              f"(medians of {reps}), median ratio {ratio:.2f}")
        print(f"ROW\treview after a one-line edit / git add -A && git write-tree ({label}, {cores})"
              f"\t{m * 1e3:.0f}ms\t{r * 1e3:.0f}ms\t{ratio:.2f}\t<=1.0")
PY
