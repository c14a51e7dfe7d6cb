#!/usr/bin/env bash
# Import into the local artifact repository, next to what the same bytes
# cost without it:
#  - a 2,000-file / ~60 MB package against `tar -xzf` of its layer plus
#    `sync -f` (target: at most 1.5 times);
#  - a 20-file package;
#  - flushes and files placed per import, and peak memory for a small and a
#    large layer (it must not grow with the layer);
#  - a 20-file import into a repository of 2,000 packages (filled under
#    eatmydata when it is installed) against one into an empty repository,
#    median of 5 (target: at most 1.2 times, the same number of flushes);
#  - the crash suites in full: every change at every durable step, every
#    system call, and the kill loop with VELMOR_KILL_LOOP_KILLS kills
#    (default 1000).
# Usage: bench/repository-import.sh [--quick] [build-dir]
# (The figures of one run; other builds on the machine make them noisy.)
# --quick (under a minute): the 2,000-file package once against one
# `tar -xzf` + `sync -f`, 200 packages instead of 2,000 and three small
# imports, no memory figures and no crash suites. Each target is also
# printed as a ROW line for bench/all.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = --quick ] && quick=1 && shift
build=${1:-build}
if [ "$quick" = 1 ]; then
  runs=1 packages=200 smalls=3
else
  runs=3 packages=2000 smalls=5
fi
# ROW<TAB>measure<TAB>ours<TAB>reference<TAB>ratio<TAB>target, times in s.
row() { # measure ours reference target
  awk -v m="$1" -v o="$2" -v r="$3" -v t="$4" 'BEGIN { printf "ROW\t%s\t%.3fs\t%.3fs\t%.2f\t%s\n", m, o, r, o / r, t }'
}
# The crash suites' test executable only for the full form.
suites=repository_test
[ "$quick" = 1 ] && suites=
ninja -C "$build" velmor-repository-import-bench $suites >/dev/null
drv="$build/velmor-repository-import-bench"
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-repository-import.XXXXXX")
trap 'rm -rf "$work"' EXIT

layer() { # dir out
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort > "$work/.list")
  tar -C "$1" --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T "$work/.list" -cf - | gzip -n -6 > "$2"
}
package() { # dir files bytes name version
  "$drv" tree "$1" "$2" "$3"
  "$drv" yaml "$4" "$5" > "$1/ziruvovod.yaml"
  layer "$1" "$1.tar.gz"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }

package "$work/big" 2000 62914560 bench/big 1.0.0
package "$work/small" 20 200000 bench/small 1.0.0
[ "$quick" = 1 ] || package "$work/mid" 2000 6291456 bench/mid 1.0.0
echo "big layer: $(du -b "$work/big.tar.gz" | cut -f1) bytes compressed, $(du -sb "$work/big" | cut -f1) bytes in $(find "$work/big" -type f | wc -l) files"

# tar -xzf + sync -f of the same layer, median of 3.
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/x" && mkdir "$work/x"
  s=$(date +%s.%N)
  tar -C "$work/x" -xzf "$work/big.tar.gz" && sync -f "$work/x"
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/tar.time"
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/r" && mkdir "$work/r"
  "$drv" import "$work/r" "$work/big" "$work/big.tar.gz" bench/big 1.0.0 big:1.0.0
done > "$work/big.out"
big=$(field time < "$work/big.out" | median)
tar_time=$(cat "$work/tar.time")
echo "2,000-file package: import ${big}s, tar -xzf + sync -f ${tar_time}s, ratio $(echo "scale=2; $big / $tar_time" | bc) (target <= 1.5)"
echo "  one import: $(tail -1 "$work/big.out")"
row "import, 2,000-file package / tar -xzf + sync -f" "$big" "$tar_time" "<=1.5"

rm -rf "$work/r" && mkdir "$work/r"
echo "20-file package: $("$drv" import "$work/r" "$work/small" "$work/small.tar.gz" bench/small 1.0.0 small:1.0.0)"
if [ "$quick" = 0 ]; then
  rm -rf "$work/r" && mkdir "$work/r"
  echo "peak memory, 6 MB layer:  $("$drv" import "$work/r" "$work/mid" "$work/mid.tar.gz" bench/mid 1.0.0 | field peak_rss) KiB"
  rm -rf "$work/r" && mkdir "$work/r"
  echo "peak memory, 60 MB layer: $("$drv" import "$work/r" "$work/big" "$work/big.tar.gz" bench/big 1.0.0 | field peak_rss) KiB"
fi

# $packages packages sharing one layer, each with its name and reference.
mkdir -p "$work/fill"
"$drv" tree "$work/fill" 5 5000
layer "$work/fill" "$work/fill.tar.gz"
mkdir "$work/full"
fill=(); command -v eatmydata >/dev/null && fill=(eatmydata)
s=$(date +%s)
"${fill[@]}" "$drv" fill "$work/full" "$work/fill" "$work/fill.tar.gz" "$packages"
echo "filled $packages packages in $(( $(date +%s) - s ))s${fill:+ under eatmydata}"
sync -f "$work/full"
# Five 20-file packages (three in the quick form), each imported once into
# an empty repository and once into the full one.
for ((i = 1; i <= smalls; i++)); do package "$work/s$i" 20 200000 bench/small "1.0.$i"; done
for ((i = 1; i <= smalls; i++)); do
  rm -rf "$work/empty" && mkdir "$work/empty"
  "$drv" import "$work/empty" "$work/s$i" "$work/s$i.tar.gz" bench/small "1.0.$i" "small:1.0.$i"
done > "$work/empty.out"
for ((i = 1; i <= smalls; i++)); do
  "$drv" import "$work/full" "$work/s$i" "$work/s$i.tar.gz" bench/small "1.0.$i" "small:1.0.$i"
done > "$work/full.out"
e=$(field time < "$work/empty.out" | median); f=$(field time < "$work/full.out" | median)
echo "20-file import, empty repository: ${e}s, flushes $(field flushes < "$work/empty.out" | sort -u | tr '\n' ' ')"
echo "20-file import, $packages packages:   ${f}s, flushes $(field flushes < "$work/full.out" | sort -u | tr '\n' ' ')"
echo "ratio $(echo "scale=2; $f / $e" | bc) (target <= 1.2, same flushes)"
row "20-file import, $packages packages / empty repository" "$f" "$e" "<=1.2"

# The crash suites in full (REPOSITORY_BENCH_SKIP_CRASH=1 leaves them out).
[ "$quick" = 1 ] || [ -n "${REPOSITORY_BENCH_SKIP_CRASH:-}" ] && exit 0
echo "crash suites (every variant, every step and call, ${VELMOR_KILL_LOOP_KILLS:-1000} kills):"
VELMOR_REPOSITORY_CRASH_FULL=1 VELMOR_KILL_LOOP_KILLS=${VELMOR_KILL_LOOP_KILLS:-1000} \
  "$build/src/repository/repository_test" --gtest_filter='RepositoryCrash.*:RepositoryKillLoop.*' 2>&1 |
  grep -E '^\[ +(OK|FAILED) +\]|kill loop:'
