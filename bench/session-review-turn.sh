#!/usr/bin/env bash
# The session watcher's per-turn review of a one-file edit, on the capture
# benchmark's worktree (20,000 text files of about 200 MB, committed and
# packed, with a few hundred files modified or new before the turn: the
# edit baseline). The driver plays the watcher's loop against an
# in-process stand-in and answers the assessment request at once; it
# times each job from its start to its start request, with the background
# preparation uploading the full trees meanwhile, and counts the request
# bodies the service received before the start request (the quick
# evidence, triage and lifecycle reports; the full trees go in the
# background). Reference, in the same run: a fresh index's
# `git add -A && git write-tree`.
# Then one ROW line per target:
#   job start to start request <= 1.5 x git + 300 ms
#   request bodies before the start request <= 256 KiB of content plus the
#   evidence trees' descriptions (the bodies that describe the trees, as
#   the stand-in counted them)
# Usage: bench/session-review-turn.sh [--quick] [build-dir] [tree-dir]
#   --quick: a tree of 4,000 files (about 40 MB) and fewer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 runs=3 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-session-turn-bench-quick-tree}
else
  dirs=198 runs=7 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-session-turn-bench-tree}
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor-session-review-turn-bench >/dev/null
driver=$(cd "$build" && pwd)/velmor-session-review-turn-bench

# The capture benchmark's tree, in a directory of its own: the run edits
# a file of it.
source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"

work=$(mktemp -d)
edit=$tree/pkg010/file050.txt
cp "$edit" "$work/edit.orig"
trap 'cp "$work/edit.orig" "$edit"; rm -rf "$work"' EXIT
index=$work/index

hyperfine --warmup 1 --runs 5 --export-json "$work/git.json" --prepare "rm -f '$index'" \
  -n git "cd '$tree' && GIT_INDEX_FILE='$index' git add -A && GIT_INDEX_FILE='$index' git write-tree >/dev/null" >/dev/null
"$driver" "$tree" "$runs" >"$work/driver.out"

python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
git = json.load(open(f"{work}/git.json"))["results"][0]["median"] * 1e3
turns, kv = [], {}
for line in open(f"{work}/driver.out"):
    pairs = dict(p.split("=", 1) for p in line.split())
    if "turn_ms" in pairs:
        turns.append(float(pairs["turn_ms"]))
    else:
        kv.update(pairs)
ours = statistics.median(turns)
bound = 1.5 * git + 300
sent = int(kv["bytes_before_start"])
budget = (256 << 10) + int(kv["describe_bytes"])
print(f"per-turn review, job start to start request: {ours:.0f} ms (median of {len(turns)}; runs {', '.join(f'{t:.0f}' for t in turns)})")
print(f"git add -A + write-tree: {git:.0f} ms; bound 1.5 x git + 300 ms = {bound:.0f} ms")
print(f"request bodies before the start request: {sent / 1024:.1f} KiB, of which tree descriptions {int(kv['describe_bytes']) / 1024:.1f} KiB (start request's two diffs: {int(kv['start_diff_bytes']) / 1024:.1f} KiB)")
print(f"ROW\tper-turn job start to start request (bound 1.5x git + 300ms)\t{ours:.0f}ms\t{bound:.0f}ms\t{ours / bound:.2f}\t<=1.0")
print(f"ROW\tper-turn request bodies before start (bound 256KiB + tree descriptions)\t{sent / 1024:.0f}KiB\t{budget / 1024:.0f}KiB\t{sent / budget:.2f}\t<=1.0")
PY
