#!/usr/bin/env bash
# The session watcher over the capture benchmark's worktree (20,000 text
# files in about 2,000 directories, committed and packed, a few hundred
# modified or new). Reference, in the same run: what Git and the file
# system need to notice the same changes, `git status --porcelain -z
# --untracked-files=all` followed by `find . -type d`.
# One ROW line per target:
#   first scan (watches, repositories, fingerprints, edit baselines)
#     <= 2 x reference
#   a rescan that finds no change <= 1.5 x reference
#   an idle per-turn watcher (120 s; --quick: 30 s, which holds one of its
#     rescans every 30 s): CPU time, children included, <= 1% of one core
#   from an edit to the start of its review job <= 750 ms (the debounce)
#     + one rescan + 50 ms
#   the first review while a file is rewritten every 100 ms <= 2 s (the
#     debounce's cap) + one rescan
#   ("one rescan" here: the median of rescans that find a file changed,
#   measured after each run)
# Each measure is a function below that prints its own table lines and ROW
# lines; a new measure is one more function and one more name in `rows`.
# Usage: bench/session-watch.sh [--quick] [build-dir] [tree-dir]
#   --quick: a tree of 4,000 files in 40 directories and fewer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 runs=3 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-session-watch-bench-quick-tree}
else
  dirs=198 runs=7 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-session-watch-bench-tree}
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor-session-watch-bench velmor-session-watch-loop-bench >/dev/null
driver=$(cd "$build" && pwd)/velmor-session-watch-bench
loopDriver=$(cd "$build" && pwd)/velmor-session-watch-loop-bench

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The capture tree holds 100 files per directory; a worktree has far more
# directories for as many files. Here (in a tree of its own, so that the
# capture benchmark keeps its own) each directory's files are spread
# into ten subdirectories and committed, about 2,000 directories in all;
# then 300 files are modified and 200 added, the work a turn starts with.
spreadTree() {
  [ -e "$tree/.bench-spread" ] && return 0
  echo "spreading $tree into subdirectories ..." >&2
  python3 - "$tree" <<'PY'
import os, subprocess, sys
root = sys.argv[1]
moves = []
for d in sorted(os.listdir(root)):
    if not d.startswith("pkg"):
        continue
    for name in sorted(os.listdir(os.path.join(root, d))):
        if not name.startswith("file"):
            continue
        sub = os.path.join(root, d, f"sub{int(name[4:7]) // 10}")
        os.makedirs(sub, exist_ok=True)
        moves.append((os.path.join(d, name), os.path.relpath(os.path.join(sub, name), root)))
env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
git = ["git", "-C", root, "-c", "gc.auto=0", "-c", "user.name=bench", "-c", "user.email=bench@example.com"]
for old, new in moves:
    os.rename(os.path.join(root, old), os.path.join(root, new))
# Stage the moves of the committed files only; the changed ones were
# modified before the turn and stay so.
subprocess.run(git + ["add", "-A", "--", "."], check=True, env=env)
subprocess.run(git + ["commit", "-q", "-m", "spread"], check=True, env=env)
subprocess.run(git + ["gc", "-q"], check=True, env=env)
PY
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for d in sorted(os.listdir(root)):
    if not d.startswith("pkg"):
        continue
    for sub in sorted(os.listdir(os.path.join(root, d))):
        p = os.path.join(root, d, sub)
        if not os.path.isdir(p) or n >= 300:
            continue
        name = sorted(os.listdir(p))[0]
        with open(os.path.join(p, name), "a") as f:
            f.write(f"changed line {n}\n")
        if n < 200:
            with open(os.path.join(p, f"added{n:03}.txt"), "w") as f:
                f.write(f"new file {n}\n" * 200)
        n += 1
PY
  touch "$tree/.bench-spread"
  echo ".bench-spread" >> "$tree/.git/info/exclude"
}
spreadTree

refCmd="cd '$tree' && git status --porcelain -z --untracked-files=all >/dev/null && find . -type d >/dev/null"
hyperfine --warmup 2 --runs $((runs + 3)) --export-json "$work/ref.json" -n reference "$refCmd" >/dev/null
ref=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"] * 1e3)' "$work/ref.json")
printf 'reference (git status --porcelain -z --untracked-files=all + find . -type d): %.1f ms\n' "$ref"
"$driver" scan "$tree" 1 >/dev/null  # warm-up: caches, as hyperfine's

# rowsFromRuns KEY LABEL FACTOR: the median of the driver's KEY lines
# against FACTOR x the reference.
rowsFromRuns() {
  python3 - "$work/driver.out" "$1" "$2" "$3" "$ref" <<'PY'
import statistics, sys
out, key, label, factor, ref = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
runs = [float(l.split("=", 1)[1]) for l in open(out) if l.startswith(key + "=")]
ours = statistics.median(runs)
print(f"{label}: {ours:.1f} ms (median of {len(runs)}; runs {', '.join(f'{r:.0f}' for r in runs)}); ratio to the reference {ours / ref:.2f}")
print(f"ROW\tsession watch: {label} (vs git status + find -type d)\t{ours:.1f}ms\t{ref:.1f}ms\t{ours / ref:.2f}\t<={factor:g}")
PY
}

# medianOf FILE KEY: the median of the KEY=value lines of FILE.
medianOf() {
  python3 -c 'import statistics,sys; print(statistics.median(float(l.split("=",1)[1]) for l in open(sys.argv[1]) if l.startswith(sys.argv[2] + "=")))' "$1" "$2"
}

firstScanAndRescan() {
  "$driver" scan "$tree" "$runs" >"$work/driver.out"
  grep -E '^watches=' "$work/driver.out"
  rowsFromRuns first_scan_ms "first scan" 2
  rowsFromRuns rescan_ms "rescan that finds no change" 1.5
}

idleWatcher() {
  local seconds=120
  [ "$quick" = 1 ] && seconds=30
  "$loopDriver" idle "$tree" "$seconds" >"$work/idle.out"
  python3 - "$work/idle.out" <<'PY'
import sys
kv = dict(p.split("=", 1) for p in open(sys.argv[1]).read().split())
cpu, wall = float(kv["cpu_ms"]), float(kv["wall_ms"])
share = 100 * cpu / wall
print(f"idle per-turn watcher: {cpu:.0f} ms CPU (children included) over {wall / 1e3:.0f} s = {share:.2f}% of a core")
print(f"ROW\tsession watch: idle per-turn watcher CPU with children (bound 1% of a core)\t{share:.2f}%\t1%\t{share:.2f}\t<=1.0")
PY
}

editToJob() {
  local loopRuns=$runs
  [ "$quick" = 1 ] && loopRuns=1  # each run starts a watcher of its own
  "$loopDriver" edit "$tree" "$loopRuns" >"$work/edit.out"
  "$loopDriver" rewrite "$tree" "$loopRuns" >"$work/rewrite.out"
  python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
def runs(name, key):
    return [float(l.split("=", 1)[1]) for l in open(f"{work}/{name}.out") if l.startswith(key + "=")]
for name, key, label, base, how in (
        ("edit", "edit_ms", "edit to review job start", 800, "750ms + one rescan + 50ms"),
        ("rewrite", "rewrite_ms", "first review while a file is rewritten every 100 ms", 2000, "2s + one rescan")):
    r = runs(name, key)
    ours = statistics.median(r)
    rescan = statistics.median(runs(name, "rescan_ms"))
    bound = base + rescan
    print(f"{label}: {ours:.0f} ms (median of {len(r)}; runs {', '.join(f'{x:.0f}' for x in r)}); bound {how} = {bound:.0f} ms (rescan {rescan:.0f} ms)")
    print(f"ROW\tsession watch: {label} (bound {how})\t{ours:.0f}ms\t{bound:.0f}ms\t{ours / bound:.2f}\t<=1.0")
PY
}

rows=(firstScanAndRescan idleWatcher editToJob)
for r in "${rows[@]}"; do "$r"; done
