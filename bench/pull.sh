#!/usr/bin/env bash
# `velmor ziruvovod pull` of the repository benchmarks' 2,000-file / ~60 MB
# package into an empty repository from a loopback docker-registry, next to
# what the same bytes cost without us: `skopeo copy docker://… oci:…`, then
# `tar -xzf` of its layer and one `sync -f` (the pull's import makes the
# package durable). Median of five (one with --quick). Target: at most 1.0x.
# The package reaches the registry by `velmor ziruvovod push` from a
# repository the import driver filled.
# Usage: bench/pull.sh [--quick] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/quick_args.sh
build=${args[0]:-build}
runs=$([ "$quick" = 1 ] && echo 1 || echo 5)
ninja -C "$build" velmor velmor-repository-import-bench >/dev/null
velmor=$(cd "$build" && pwd)/velmor
drv=$(cd "$build" && pwd)/velmor-repository-import-bench
work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/velmor-pull.XXXXXX")
cleanup() { stop_registry; rm -rf "$work"; }
trap cleanup EXIT
. bench/loopback_registry.sh
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

# The package, as bench/repository-import.sh makes it.
"$drv" tree "$work/big" 2000 62914560
"$drv" yaml bench/big 1.0.0 >"$work/big/ziruvovod.yaml"
(cd "$work/big" && find . -type f | sed 's|^\./||' | LC_ALL=C sort >"$work/.list")
tar -C "$work/big" --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T "$work/.list" -cf - |
  gzip -n -6 >"$work/big.tar.gz"

start_registry
# Every run of ours in a scratch user of its own, with the registry as the
# service's registry host.
user() { # home
  mkdir -p "$1/config" "$1/.local/share" "$1/.cache"
}
run() { # home args...
  local home=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$home" VELMOR_CONFIG_DIR="$home/config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" TMPDIR="$work/tmp" VELMOR_API_URL=http://127.0.0.1:9 VELMOR_REGISTRY_HOST="$host" \
    "$velmor" "$@"
}
user "$work/publisher"
mkdir -p "$work/publisher/.local/share/velmor/repository-v1"
"$drv" import "$work/publisher/.local/share/velmor/repository-v1" "$work/big" "$work/big.tar.gz" bench/big 1.0.0 \
  registry.test/bench/big:1.0.0 >/dev/null
run "$work/publisher" ziruvovod push bench/big:1.0.0 >/dev/null 2>"$work/push.err" || { cat "$work/push.err" >&2; exit 1; }
ref="$host/library/bench/big:1.0.0"

for ((i = 0; i < runs; i++)); do
  rm -rf "$work/consumer" && user "$work/consumer"
  sync
  s=$(now)
  run "$work/consumer" ziruvovod pull "$ref" >/dev/null 2>"$work/pull.err" || { cat "$work/pull.err" >&2; exit 1; }
  e=$(now)
  echo "$e - $s" | bc
done | median >"$work/ours"

for ((i = 0; i < runs; i++)); do
  rm -rf "$work/oci" "$work/x" "$work/skopeo-home" && mkdir -p "$work/x" "$work/skopeo-home"
  sync
  s=$(now)
  env -i PATH=/usr/bin:/bin HOME="$work/skopeo-home" skopeo --insecure-policy copy --src-tls-verify=false \
    "docker://$ref" "oci:$work/oci:v1" >/dev/null
  layer=$(python3 -c 'import json,sys
m=json.load(open(sys.argv[1]+"/index.json"))["manifests"][0]["digest"].split(":")[1]
print(json.load(open(sys.argv[1]+"/blobs/sha256/"+m))["layers"][0]["digest"].split(":")[1])' "$work/oci")
  tar -C "$work/x" -xzf "$work/oci/blobs/sha256/$layer" && sync -f "$work/x"
  e=$(now)
  echo "$e - $s" | bc
done | median >"$work/theirs"

ours=$(cat "$work/ours")
theirs=$(cat "$work/theirs")
echo "pull of the 2,000-file package ($(du -b "$work/big.tar.gz" | cut -f1) bytes compressed), median of $runs:"
echo "  velmor ziruvovod pull ${ours}s, skopeo copy + tar -xzf + sync -f ${theirs}s"
awk -v o="$ours" -v r="$theirs" 'BEGIN { printf "ROW\tpull, 2,000-file package / skopeo copy + tar -xzf + sync -f\t%.3fs\t%.3fs\t%.2f\t<=1.0\n", o, r, o / r }'
