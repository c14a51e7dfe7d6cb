#!/usr/bin/env bash
# The watch state store and the review diff next to the Git calls they sit
# beside: Write (flushed, and unflushed as the disposable hook records
# are), Read and Locked of a 2 KiB capture state against one
# `git rev-parse --show-toplevel`; Diff of a 20,000-file snapshot with 10
# changed files against `git diff --no-index` of directories holding only
# those files. Prints the figures and their ratios. Diff must also make
# and remove its temporary tree, which the directories git is given here
# already are; on a busy machine removing directories weighs most.
# Targets: the three store operations (unflushed) at most 0.2x the git
# start, Diff at most 1.2x git.
# Usage: bench/watch-state.sh [--quick] [build-dir]
# The run is short already; --quick is accepted for bench/all.sh and
# changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = --quick ] && shift
build=${1:-build}
ninja -C "$build" velmor-watch-state-bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git init -q "$work/checkout"
out=$("$build/velmor-watch-state-bench" "$work" "$work/checkout")
python3 - "$out" <<'PY'
import sys
kv = {}
for line in sys.argv[1].split("\n"):
    for part in line.split():
        k, v = part.split("=")
        kv[k] = v
git = float(kv["git_rev_parse_us"])
print(f"state record:       {kv['state_bytes']} bytes")
print(f"git rev-parse:      {git:9.1f} us (median of 50)")
for name, key in [("Write flushed", "write_flushed_us"), ("Write unflushed", "write_unflushed_us"),
                  ("Read", "read_us"), ("Locked", "locked_us")]:
    v = float(kv[key])
    print(f"{name + ':':19} {v:9.1f} us = {v / git:.3f}x git (median of 200)")
d, g = float(kv["diff_us"]), float(kv["git_diff_us"])
print(f"Diff:               {d / 1000:9.1f} ms for {kv['diff_files']} files, {kv['changed']} changed (median of 11)")
print(f"Diff, changed only: {float(kv['diff_small_us']) / 1000:9.1f} ms: the same diff from a snapshot of the changed files alone")
print(f"git diff --no-index:{g / 1000:9.1f} ms on the changed files only (median of 11)")
print(f"ratio:              {d / g:9.2f} (target 1.2); same text as git: {kv['diff_equal_to_git']}")
for name, key in [("Write unflushed", "write_unflushed_us"), ("Read", "read_us"), ("Locked", "locked_us")]:
    v = float(kv[key])
    print(f"ROW\twatch state: {name} / git rev-parse\t{v:.1f}us\t{git:.1f}us\t{v / git:.3f}\t<=0.2")
print(f"ROW\tDiff, 20,000 files, 10 changed / git diff --no-index\t{d / 1000:.1f}ms\t{g / 1000:.1f}ms\t{d / g:.2f}\t<=1.2")
PY
