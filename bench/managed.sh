#!/usr/bin/env bash
# The pending-setup look-up that the managed hook adapter runs on every
# event of an unbound session, over a store of 1,000 task records of one
# scope (990 coding tasks journaling a 1 MiB diff each, 10 setup tasks of
# which one is pending), against `head -qc 4096` over the same records:
# the look-up reads each record forward only as far as the first field
# that rules it out, so it must cost about what reading each record's
# head does. Both run as processes through the same shell, warm cache.
# Target: at most 1.5x.
# Usage: bench/managed.sh [--quick] [build-dir]
# The store is built once per run; --quick takes fewer timed runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=30
[ "$quick" = 1 ] && runs=10
ninja -C "$build" velmor-managed-bench >/dev/null
driver=$(realpath "$build/velmor-managed-bench")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
store="$work/managed"
"$driver" make "$store"
"$driver" scan "$store" >/dev/null || { echo "the look-up did not find the pending setup task" >&2; exit 1; }
json="$work/times.json"
hyperfine --warmup 3 --runs "$runs" --export-json "$json" \
  "$driver scan $store >/dev/null" "head -qc 4096 $store/tasks/*.json >/dev/null" >/dev/null
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, ref = r[0]["median"] * 1000, r[1]["median"] * 1000
print(f"pendingManagedSetup, 1,000 records (990 x 1 MiB diffs): {ours:8.2f} ms (median)")
print(f"head -qc 4096 over the same records:                   {ref:8.2f} ms (median)")
print(f"ratio: {ours / ref:.2f} (target 1.5)")
print(f"ROW\tpendingManagedSetup, 1,000 records / head -qc 4096\t{ours:.2f}ms\t{ref:.2f}ms\t{ours / ref:.2f}\t<=1.5")
PY
