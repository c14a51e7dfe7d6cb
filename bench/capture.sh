#!/usr/bin/env bash
# Worktree capture next to Git doing the same reading: on a synthetic
# worktree of 20,000 text files (about 200 MB, committed and packed), with
# a few hundred files modified or new, times the capture driver and
# `GIT_INDEX_FILE=<tmp> git add -A && git write-tree` in one hyperfine run,
# then prints both times, their ratio and the capture's peak memory against
# the content it captured.
# Usage: bench/capture.sh [build-dir] [tree-dir]
#   tree-dir is made on first use and reused afterwards (default: a
#   directory under ${TMPDIR:-/tmp}).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tree=${2:-${TMPDIR:-/tmp}/velmor-capture-bench-tree}
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor-capture-bench >/dev/null
driver=$(cd "$build" && pwd)/velmor-capture-bench

gitc() { env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE git -C "$tree" -c gc.auto=0 -c user.name=bench -c user.email=bench@example.com "$@"; }

if [ ! -e "$tree/.bench-ready" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  echo "building the tree in $tree ..." >&2
  python3 - "$tree" <<'PY'
import base64, os, random, sys
root = sys.argv[1]
rng = random.Random(20000)
for d in range(198):  # 19,800 committed files; with the new ones 20,000
    os.makedirs(os.path.join(root, f"pkg{d:03}"), exist_ok=True)
    for f in range(100):
        size = rng.randint(1000, 19500)  # about 10 KB on average
        text = base64.encodebytes(rng.randbytes(size * 3 // 4)).decode()
        with open(os.path.join(root, f"pkg{d:03}", f"file{f:03}.txt"), "w") as out:
            out.write(text)
PY
  gitc init -q -b main
  gitc add -A
  gitc commit -q -m base
  gitc gc -q
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(300):  # modified
    p = os.path.join(root, f"pkg{i % 198:03}", f"file{i // 198 + 10:03}.txt")
    with open(p, "a") as f:
        f.write(f"changed line {i}\n")
for i in range(200):  # new
    with open(os.path.join(root, f"pkg{i % 198:03}", f"new{i:03}.txt"), "w") as f:
        f.write(f"new file {i}\n" * 200)
PY
  touch "$tree/.bench-ready"
  echo ".bench-ready" > "$tree/.git/info/exclude"
fi

index=$(mktemp -u "${TMPDIR:-/tmp}/velmor-bench-index.XXXXXX")
out=$(mktemp)
trap 'rm -f "$out" "$index"' EXIT
hyperfine --warmup 1 --runs 5 --export-json "$out" \
  --prepare "rm -f '$index'" \
  -n capture "'$driver' '$tree' >/dev/null" \
  -n git "cd '$tree' && GIT_INDEX_FILE='$index' git add -A && GIT_INDEX_FILE='$index' git write-tree >/dev/null" >/dev/null

mem=$("$driver" --report "$tree")
python3 - "$out" "$mem" "$(du -sb --exclude=.git "$tree" | cut -f1)" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
kv = dict(p.split("=") for p in sys.argv[2].split())
cap, git = r["capture"]["median"], r["git"]["median"]
rss, content = int(kv["peak_rss_bytes"]), int(kv["content_bytes"])
print(f"worktree: {int(sys.argv[3]) / 1e6:.0f} MB on disk, {kv['target']} files captured, {kv['base']} base files")
print(f"capture:  {cap * 1e3:8.0f} ms (median of 5)")
print(f"git:      {git * 1e3:8.0f} ms (median of 5)")
print(f"ratio:    {cap / git:8.2f} (target 1.5, moonshot 1.0)")
print(f"memory:   {rss / 1e6:8.0f} MB peak for {content / 1e6:.0f} MB captured = {rss / content:.2f}x (target < 2)")
PY
