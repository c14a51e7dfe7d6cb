#!/usr/bin/env bash
# Worktree capture next to Git doing the same reading: on a synthetic
# worktree of 20,000 text files (about 200 MB, committed and packed), with
# a few hundred files modified or new, times in one hyperfine run each
# against `GIT_INDEX_FILE=<fresh> git add -A && git write-tree`:
#   cold         the capture kept as a manifest (as `velmor review` keeps
#                it), nothing learnt before
#   one change   the same after a one-file edit, with what the capture
#                before learnt of Git's objects
#   encoded      the capture with the digest of its encoding, streamed
#                without the document (as the review loop captures)
# and the one-change case again on two cores (taskset -c 0,1), and on a
# tree shaped like a real repository (10,000 files in 1,040 directories,
# bench/capture_tree.sh's makeRepoTree) on all cores and on two; then
# prints the cold capture's peak memory against the content it captured,
# and one ROW line per target.
# Usage: bench/capture.sh [--quick] [build-dir] [tree-dir] [repository-tree-dir]
#   --quick: a tree of 4,000 files (about 40 MB), nine runs a case: the
#   runs are short, and a median of fewer follows the machine's noise.
#   tree-dir is made on first use and reused afterwards (default: a
#   directory under ${TMPDIR:-/tmp}).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  dirs=38 runs=9 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-quick-tree}
else
  dirs=198 runs=5 tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-tree}
fi
repotree=${args[2]:-${TMPDIR:-/tmp}/velmor-review-bench-repository-tree}
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor-capture-bench >/dev/null
driver=$(cd "$build" && pwd)/velmor-capture-bench

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"

work=$(mktemp -d)
index=$work/index
digests=$work/digests
edit=$tree/pkg010/file050.txt
cp "$edit" "$work/edit.orig"
trap 'cp "$work/edit.orig" "$edit"; rm -rf "$work"' EXIT
gitcmd="cd '$tree' && GIT_INDEX_FILE='$index' git add -A && GIT_INDEX_FILE='$index' git write-tree >/dev/null"

# Cold: nothing learnt; Git with a fresh index, in the same run.
hyperfine --warmup 1 --runs "$runs" --export-json "$work/cold.json" \
  --prepare "rm -rf '$index' '$digests'" \
  -n cold "'$driver' --keep-manifest --digests '$digests' '$tree' >/dev/null" \
  -n git "$gitcmd" >/dev/null
# One change: what the capture before learnt is kept, one file differs.
"$driver" --keep-manifest --digests "$digests" "$tree" >/dev/null
hyperfine --warmup 1 --runs "$runs" --export-json "$work/change.json" \
  --prepare "rm -f '$index'; echo \"edit \$RANDOM\" >>'$edit'" \
  -n change "'$driver' --keep-manifest --digests '$digests' '$tree' >/dev/null" \
  -n git "$gitcmd" >/dev/null
# Encoded, as the loop captures (what was learnt kept).
hyperfine --warmup 1 --runs "$runs" --export-json "$work/encoded.json" \
  --prepare "rm -f '$index'" \
  -n encoded "'$driver' --digest --digests '$digests' '$tree' >/dev/null" \
  -n git "$gitcmd" >/dev/null

# One change again, on two cores and on the repository-shaped tree
# (bench/capture_tree.sh's makeRepoTree) on all cores and on two: the
# shape of a real repository, and a machine with little to spare.
makeRepoTree "$repotree"
repoedit=$repotree/src05/mod05/part1.txt
cp "$repoedit" "$work/repoedit.orig"
trap 'cp "$work/edit.orig" "$edit"; cp "$work/repoedit.orig" "$repoedit"; rm -rf "$work"' EXIT
onechange() {  # name tree file [cpus]
  local name=$1 dir=$2 file=$3 pin=
  [ -n "${4:-}" ] && pin="taskset -c $4 "
  local learnt="$work/digests-$name"
  "$driver" --keep-manifest --digests "$learnt" "$dir" >/dev/null
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$name.json" \
    --prepare "rm -f '$index'; echo \"edit \$RANDOM\" >>'$file'" \
    -n "$name" "$pin'$driver' --keep-manifest --digests '$learnt' '$dir' >/dev/null" \
    -n git "cd '$dir' && GIT_INDEX_FILE='$index' ${pin}git add -A && GIT_INDEX_FILE='$index' ${pin}git write-tree >/dev/null" \
    >/dev/null
}
onechange change2 "$tree" "$edit" 0,1
onechange repochange "$repotree" "$repoedit"
onechange repochange2 "$repotree" "$repoedit" 0,1

rm -rf "$digests"
mem=$("$driver" --report --keep-manifest --digests "$digests" "$tree")
python3 - "$work" "$mem" "$(du -sb --exclude=.git "$tree" | cut -f1)" <<'PY'
import json, sys
work = sys.argv[1]
def med(name):
    r = {x["command"]: x["median"] for x in json.load(open(f"{work}/{name}.json"))["results"]}
    return r[name], r["git"]
kv = dict(p.split("=") for p in sys.argv[2].split())
rss, content = int(kv["peak_rss_bytes"]), int(kv["content_bytes"])
print(f"worktree: {int(sys.argv[3]) / 1e6:.0f} MB on disk, {kv['target']} files captured, {kv['base']} base files")
rows = []
for name, label, target in [("cold", "capture cold (manifest)", 1.0), ("change", "capture after one change", 0.3),
                            ("encoded", "capture encoded (digest streamed)", 1.5),
                            ("change2", "capture after one change (two cores)", 0.3),
                            ("repochange", "capture after one change (repository-shaped tree)", 0.3),
                            ("repochange2", "capture after one change (repository-shaped tree, two cores)", 0.3)]:
    ours, git = med(name)
    print(f"{label + ':':62} {ours * 1e3:7.0f} ms, git add -A + write-tree {git * 1e3:7.0f} ms: "
          f"{ours / git:.2f}x (target {target})")
    rows.append((label, f"{ours * 1e3:.0f}ms", f"{git * 1e3:.0f}ms", f"{ours / git:.2f}", f"<={target}"))
print(f"memory:   {rss / 1e6:8.0f} MB peak for {content / 1e6:.0f} MB captured = {rss / content:.2f}x "
      f"(the manifest and bounded buffers: target 0.5)")
rows.append(("capture peak memory / content", f"{rss / 1e6:.0f}MB", f"{content / 1e6:.0f}MB", f"{rss / content:.2f}", "<=0.5"))
for r in rows:
    print("ROW\t" + "\t".join(r))
PY
