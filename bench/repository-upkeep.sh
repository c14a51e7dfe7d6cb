#!/usr/bin/env bash
# Materialization leases of a 2,000-file / ~60 MB package, next to what the
# same bytes cost without the repository:
#  - the first lease against `tar -xzf` of its layer (target: at most 2.5
#    times);
#  - a later lease, which verifies the stored content in full again,
#    against `sha256sum` of its stored files plus `tar -xzf` (target: at
#    most 1.3 times);
#  - Resolve and HasExact of a short name in a repository of 2,000
#    packages against `cat` of every file their check reads: records,
#    references, manifests, configs and attached ziruvovod.yaml copies
#    (target: at most 5 times);
#  - CheckAll over 200 packages against `sha256sum` of every stored file
#    plus one `tar -xzf` of the layer per package (target: at most 1.3
#    times);
#  - ApplyGC removing half of the packages: time per removed package at
#    2,000 against 200 packages (target: at most 1.5 times).
# The filled packages share one small layer, each with its own name,
# attached ziruvovod.yaml and reference.
# Usage: bench/repository-upkeep.sh [--quick] [build-dir]
# --quick (under a minute): a 500-file / 15 MB package, 300 packages for
# Resolve and the larger collection, 30 for the check and the smaller one
# (the same tenfold step), one run where the full form takes the median.
# Each target is also printed as a ROW line for bench/all.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = --quick ] && quick=1 && shift
build=${1:-build}
if [ "$quick" = 1 ]; then
  big_files=500 big_bytes=15728640 large=300 small=30 runs=1
else
  big_files=2000 big_bytes=62914560 large=2000 small=200 runs=3
fi
# ROW<TAB>measure<TAB>ours<TAB>reference<TAB>ratio<TAB>target, times in s.
row() { # measure ours reference target
  awk -v m="$1" -v o="$2" -v r="$3" -v t="$4" 'BEGIN { printf "ROW\t%s\t%.4fs\t%.4fs\t%.2f\t%s\n", m, o, r, o / r, t }'
}
ninja -C "$build" velmor-repository-import-bench velmor-repository-upkeep-bench >/dev/null
imp="$build/velmor-repository-import-bench"
drv="$build/velmor-repository-upkeep-bench"
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-repository-upkeep.XXXXXX")
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT

"$imp" tree "$work/big" "$big_files" "$big_bytes"
"$imp" yaml bench/big 1.0.0 > "$work/big/ziruvovod.yaml"
(cd "$work/big" && find . -type f | sed 's|^\./||' | LC_ALL=C sort > "$work/.list")
tar -C "$work/big" --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T "$work/.list" -cf - |
  gzip -n -6 > "$work/big.tar.gz"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
field() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }

for ((i = 0; i < runs; i++)); do
  rm -rf "$work/x" && mkdir "$work/x"
  s=$(date +%s.%N)
  tar -C "$work/x" -xzf "$work/big.tar.gz"
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/tar.time"
for ((i = 0; i < runs; i++)); do
  [ -d "$work/r" ] && chmod -R u+w "$work/r" && rm -rf "$work/r"
  mkdir "$work/r"
  "$imp" import "$work/r" "$work/big" "$work/big.tar.gz" bench/big 1.0.0 big:1.0.0 >/dev/null
  "$drv" lease "$work/r"
done > "$work/lease.out"
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/x" && mkdir "$work/x"
  s=$(date +%s.%N)
  find "$work/r/blobs" "$work/r/manifests" "$work/r/ziruvovod-manifests" -type f -print0 | xargs -0 sha256sum >/dev/null
  tar -C "$work/x" -xzf "$work/big.tar.gz"
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/verify.time"
first=$(field first < "$work/lease.out" | median)
later=$(field later < "$work/lease.out" | median)
tar_time=$(cat "$work/tar.time")
verify_time=$(cat "$work/verify.time")
echo "first lease ${first}s, tar -xzf ${tar_time}s, ratio $(echo "scale=2; $first / $tar_time" | bc) (target <= 2.5)"
echo "later lease ${later}s, sha256sum + tar -xzf ${verify_time}s, ratio $(echo "scale=2; $later / $verify_time" | bc) (target <= 1.3)"
row "first lease, $big_files-file package / tar -xzf" "$first" "$tar_time" "<=2.5"
row "later lease, $big_files-file package / sha256sum + tar -xzf" "$later" "$verify_time" "<=1.3"

# $large packages sharing one small layer, each with its name and reference.
mkdir "$work/fill" "$work/full"
"$imp" tree "$work/fill" 5 5000
(cd "$work/fill" && find . -type f | sed 's|^\./||' | LC_ALL=C sort > "$work/.fill-list")
tar -C "$work/fill" --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T "$work/.fill-list" -cf - |
  gzip -n -6 > "$work/fill.tar.gz"
fill=(); command -v eatmydata >/dev/null && fill=(eatmydata)
"${fill[@]}" "$imp" fill "$work/full" "$work/fill" "$work/fill.tar.gz" "$large"
sync -f "$work/full"
layer_key="v1-$(sha256sum "$work/fill.tar.gz" | cut -c1-64)"
"$drv" resolve "$work/full" "$(printf 'pkg%05d' $((large / 2)))" > "$work/resolve.out"
for ((i = 0; i < runs + 2; i++)); do
  s=$(date +%s.%N)
  find "$work/full/records" "$work/full/refs" "$work/full/manifests" "$work/full/ziruvovod-manifests" "$work/full/blobs" \
    -type f ! -name "$layer_key" -print0 | xargs -0 cat >/dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/cat.time"
resolve=$(field resolve < "$work/resolve.out")
has_exact=$(field has_exact < "$work/resolve.out")
cat_time=$(cat "$work/cat.time")
echo "Resolve of a short name at $large packages ${resolve}s, cat of what the check reads ${cat_time}s, ratio $(echo "scale=2; $resolve / $cat_time" | bc) (target <= 5)"
echo "HasExact of a short name at $large packages ${has_exact}s, ratio $(echo "scale=2; $has_exact / $cat_time" | bc) (target <= 5)"
row "Resolve of a short name, $large packages / cat of what it reads" "$resolve" "$cat_time" "<=5"
row "HasExact of a short name, $large packages / cat of what it reads" "$has_exact" "$cat_time" "<=5"

# $small packages, filled the same way, for the check and the smaller GC.
mkdir "$work/fsmall"
"${fill[@]}" "$imp" fill "$work/fsmall" "$work/fill" "$work/fill.tar.gz" "$small"
sync -f "$work/fsmall"
"$drv" check "$work/fsmall" > "$work/check.out"
records=$(field records < "$work/check.out")
for ((i = 0; i < runs; i++)); do
  s=$(date +%s.%N)
  find "$work/fsmall/blobs" "$work/fsmall/manifests" "$work/fsmall/ziruvovod-manifests" -type f -print0 | xargs -0 sha256sum >/dev/null
  for ((n = 0; n < records; n++)); do
    rm -rf "$work/x" && mkdir "$work/x"
    tar -C "$work/x" -xzf "$work/fill.tar.gz"
  done
  e=$(date +%s.%N)
  echo "$e - $s" | bc
done | median > "$work/check.time"
check=$(field check < "$work/check.out")
check_time=$(cat "$work/check.time")
echo "CheckAll over $records packages ${check}s, sha256sum + tar -xzf per package ${check_time}s, ratio $(echo "scale=2; $check / $check_time" | bc) (target <= 1.3)"
row "CheckAll, $records packages / sha256sum + tar -xzf per package" "$check" "$check_time" "<=1.3"
"$drv" gc "$work/fsmall" > "$work/gc-small.out"
"$drv" gc "$work/full" > "$work/gc-large.out"
per_small=$(field per_record < "$work/gc-small.out")
per_large=$(field per_record < "$work/gc-large.out")
echo "ApplyGC per removed package: $large packages ${per_large}s ($(field removed < "$work/gc-large.out") removed), $small packages ${per_small}s ($(field removed < "$work/gc-small.out") removed), ratio $(echo "scale=2; $per_large / $per_small" | bc) (target <= 1.5)"
row "ApplyGC per removed package, $large / $small packages" "$per_large" "$per_small" "<=1.5"
