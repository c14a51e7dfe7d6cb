#!/usr/bin/env bash
# The review loop on the capture benchmark's tree (20,000 files, about
# 200 MB, a few hundred changed), against an in-process stand-in. Prints
# in one run, each next to its bound:
#   set-up:          the loop's file-system events made ready, against
#                    `find -type d -print0 | git check-ignore --stdin -z`
#   event-to-upload: from the hook's request to the stand-in's first upload
#                    request, against 750 ms + 1.5 x (GIT_INDEX_FILE=<tmp>
#                    git add -A && git write-tree) + 250 ms
#   second review:   bytes the stand-in received after a one-file edit,
#                    against that file + 5% + the manifest (describe) bytes
#   idle:            CPU of the loop's process and children over the idle
#                    time (1% of a core at most) and the programs it
#                    started meanwhile (execve, none)
# and then one ROW line per target.
# Usage: bench/loop.sh [--quick] [build-dir] [tree-dir] [idle-seconds]
#   --quick: the capture benchmark's quick tree (4,000 files), fewer runs
#   and 10 idle seconds.
#   tree-dir is a copy of the capture benchmark's tree, made on first use
#   (bench/capture.sh builds that one); the edit of the second review is
#   undone at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
if [ "$quick" = 1 ]; then
  tree=${args[1]:-${TMPDIR:-/tmp}/velmor-loop-bench-quick-tree}
  idle=${args[2]:-10} runs=3 source_tree=${TMPDIR:-/tmp}/velmor-capture-bench-quick-tree quickflag=--quick
else
  tree=${args[1]:-${TMPDIR:-/tmp}/velmor-loop-bench-tree}
  idle=${args[2]:-120} runs=5 source_tree=${TMPDIR:-/tmp}/velmor-capture-bench-tree quickflag=
fi
for tool in hyperfine strace; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps" >&2; exit 1; }
done
ninja -C "$build" velmor-loop-bench >/dev/null
driver=$(cd "$build" && pwd)/velmor-loop-bench
source bench/capture_tree.sh
requireOwnTree "$tree"
requireOwnTree "$source_tree"
if [ ! -e "$tree/.bench-ready" ]; then
  [ -e "$source_tree/.bench-ready" ] || bench/capture.sh $quickflag "$build" "$source_tree" >/dev/null
  rm -rf "$tree"
  cp -a "$source_tree" "$tree"
fi
edit=pkg005/file050.txt
undo() { git -C "$tree" checkout -q -- "$edit" 2>/dev/null || true; }
undo
work=$(mktemp -d)
trap 'undo; rm -rf "$work"' EXIT

# Set-up, next to the one Git process that answers the same questions.
hyperfine --warmup 1 --runs "$runs" --export-json "$work/setup.json" \
  -n setup "'$driver' setup '$tree' >/dev/null" \
  -n find "cd '$tree' && find . -type d -print0 | git check-ignore --stdin -z >/dev/null || true" >/dev/null
setup_line=$("$driver" setup "$tree")

# The Git baseline of the event-to-upload bound.
index=$work/index
hyperfine --warmup 1 --runs "$runs" --export-json "$work/git.json" --prepare "rm -f '$index'" \
  -n git "cd '$tree' && GIT_INDEX_FILE='$index' git add -A && GIT_INDEX_FILE='$index' git write-tree >/dev/null" >/dev/null
rm -f "$index"

review_line=$("$driver" review "$tree" "$edit")

# Idle under the tracer: execve calls between the driver's two markers.
strace -f -qq -o "$work/trace" -e trace=execve,access "$driver" idle "$tree" "$idle" >"$work/idle.out"
idle_line=$(cat "$work/idle.out")
execs=$(awk '/velmor-idle-begin/{on=1} /velmor-idle-end/{on=0} on && /execve\(/{n++} END{print n+0}' "$work/trace")

python3 - "$work/setup.json" "$work/git.json" "$setup_line" "$review_line" "$idle_line" "$execs" <<'PY'
import json, sys
def med(path, name):
    return {r["command"]: r["median"] for r in json.load(open(path))["results"]}[name]
kv = {}
for line in sys.argv[3:6]:
    kv.update(p.split("=") for p in line.split())
setup, find, git = med(sys.argv[1], "setup"), med(sys.argv[1], "find"), med(sys.argv[2], "git")
e2u = float(kv["event_to_upload_ms"]) / 1e3
bound = 0.75 + 1.5 * git + 0.25
recv, fb, mb = int(kv["second_review_received"]), int(kv["edited_file_bytes"]), int(kv["manifest_bytes"])
cpu, execs = float(kv["idle_cpu_percent"]), int(sys.argv[6])
ok = lambda c: "ok" if c else "OVER"
print(f"set-up:          {setup*1e3:7.0f} ms  (process, events ready in {float(kv['setup_ms']):.0f} ms, "
      f"{kv['watches']} watches, {kv['ignore_gits']} git); find | check-ignore {find*1e3:.0f} ms; "
      f"bound 2x = {2*find*1e3:.0f} ms  {ok(setup <= 2*find)}")
print(f"event-to-upload: {e2u*1e3:7.0f} ms  git add -A + write-tree {git*1e3:.0f} ms; "
      f"bound 750 + 1.5x + 250 = {bound*1e3:.0f} ms  {ok(e2u <= bound)}")
print(f"second review:   {recv:7d} B   edited file {fb} B, manifest {mb} B; "
      f"bound {fb*1.05+mb:.0f} B  {ok(recv <= fb*1.05+mb)}")
print(f"idle {float(kv['idle_seconds']):.0f} s:       {cpu:7.3f} % of a core, {execs} programs started, "
      f"{kv['passes']} passes; bound 1% and none  {ok(cpu <= 1 and execs == 0)}")
print(f"ROW\tloop event-to-upload\t{e2u*1e3:.0f}ms\t{bound*1e3:.0f}ms (bound)\t{e2u / bound:.2f}\t<=1.0")
PY
