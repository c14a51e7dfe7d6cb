#!/usr/bin/env bash
# Publication of a build output into a project's dist, next to what the
# same bytes cost without the journal and its swap:
#  - a 5,000-file / 50 MB output into a project without dist, against
#    `cp -a` of the output plus `sync -f` (target: at most 1.5 times; a
#    flush per file in turn would miss it by far), median of 3;
#  - the same into a project whose dist holds the previous output (the
#    old tree is removed too) beside cp -a + sync -f + rm -rf, for
#    information;
#  - the crash suites in full: every step killed and failed, recovery
#    killed, every kernel fault, and the kill loop with
#    VELMOR_KILL_LOOP_KILLS kills (default 1000).
# Usage: bench/dist-publish.sh [--quick] [build-dir]   (default build-bench)
# --quick (under a minute): one run of the first, nothing else. Each target
# is also printed as a ROW line for bench/all.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
runs=3
[ "$quick" = 1 ] && runs=1
suites=distpublish_test
[ "$quick" = 1 ] && suites=
ninja -C "$build" velmor-dist-publish-bench $suites >/dev/null
drv="$build/bench/velmor-dist-publish-bench"
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-dist-publish.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ROW<TAB>measure<TAB>ours<TAB>reference<TAB>ratio<TAB>target, times in s.
row() { # measure ours reference target
  awk -v m="$1" -v o="$2" -v r="$3" -v t="$4" 'BEGIN { printf "ROW\t%s\t%.3fs\t%.3fs\t%.2f\t%s\n", m, o, r, o / r, t }'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }

"$drv" tree "$work/out" 5000 52428800
echo "output: $(find "$work/out" -type f | wc -l) files, $(du -sb "$work/out" | cut -f1) bytes"
sync -f "$work"

# Both sides read the output from the page cache and start with nothing
# dirty of their own.
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/cp" && mkdir "$work/cp" && sync -f "$work"
  s=$(date +%s.%N)
  cp -a "$work/out" "$work/cp/dist" && sync -f "$work/cp"
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/cp.time"

fresh() { # project with or without a previous dist
  rm -rf "$work/p" "$work/state" && mkdir -p "$work/p" && mkdir -m 0700 "$work/state"
  [ "$1" = with ] && cp -a "$work/out" "$work/p/dist"
  sync -f "$work"
}
for ((i = 0; i < runs; i++)); do
  fresh without
  "$drv" publish "$work/p" "$work/state" "$work/out"
done | field time | median > "$work/ours.time"
ours=$(cat "$work/ours.time") ref=$(cat "$work/cp.time")
echo "5,000-file / 50 MB output: publish ${ours}s, cp -a + sync -f ${ref}s, ratio $(echo "scale=2; $ours / $ref" | bc) (target <= 1.5)"
row "dist publication, 5,000 files / 50 MB / cp -a + sync -f" "$ours" "$ref" "<=1.5"

[ "$quick" = 1 ] && exit 0

# Replacing a dist of the same size also removes the old tree: beside
# cp -a + sync -f + rm -rf of the old one (the unlinks dominate both on a
# busy disk).
for ((i = 0; i < runs; i++)); do
  fresh with
  "$drv" publish "$work/p" "$work/state" "$work/out"
done | field time | median > "$work/replace.time"
for ((i = 0; i < runs; i++)); do
  fresh with
  s=$(date +%s.%N)
  cp -a "$work/out" "$work/p/new" && sync -f "$work/p" && rm -rf "$work/p/dist"
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/cprm.time"
echo "replacing a dist of the same size: ${replace:=$(cat "$work/replace.time")}s, cp -a + sync -f + rm -rf $(cat "$work/cprm.time")s"
echo "crash suites (every step and call, ${VELMOR_KILL_LOOP_KILLS:-1000} kills):"
VELMOR_REPOSITORY_CRASH_FULL=1 VELMOR_KILL_LOOP_KILLS=${VELMOR_KILL_LOOP_KILLS:-1000} \
  "$build/src/distpublish/distpublish_test" --gtest_filter='DistPublishCrash.*:DistPublishFlush.*:DistPublishKillLoop.*' 2>&1 |
  grep -E '^\[ +(OK|FAILED) +\]|kill loop:'
