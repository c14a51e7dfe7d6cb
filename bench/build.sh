#!/usr/bin/env bash
# Cost of a clean build and test run, as CI pays it: configure, build and
# test the normal tree, then the sanitizer tree, pinned to two cores.
# Prints wall time and CPU time (user+sys of every child) per step. On a
# machine that is busy with other work the wall times swing; the CPU times
# are the figure to compare. ccache is off so every file is compiled.
# Run it when you add a package and compare with the last figures.
#
# Usage: bench/build.sh [--normal-only|--sanitize-only] [source-dir]
#   source-dir defaults to this checkout (uncommitted changes included).
#   BENCH_CPUS overrides the cores (default 0,1); BENCH_KEEP=1 keeps the
#   build trees and prints where they are.
set -euo pipefail
trees="normal sanitize"
case "${1:-}" in
  --normal-only) trees=normal; shift ;;
  --sanitize-only) trees=sanitize; shift ;;
esac
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cpus=${BENCH_CPUS:-0,1}
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
if [ "${BENCH_KEEP:-0}" = 1 ]; then
  echo "build trees in $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
export CCACHE_DISABLE=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

rows=()
total_wall=0
total_cpu=0
# step <name> <command...>: runs the command pinned and records its wall
# time and the user+sys time of it and every descendant it waited for.
step() {
  local name=$1
  shift
  local times wall cpu
  times="$work/$name.time"
  if ! /usr/bin/time -o "$times" -f '%e %U %S' taskset -c "$cpus" "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    echo "bench/build.sh: step $name failed (log: $work/$name.log)" >&2
    trap - EXIT
    exit 1
  fi
  read -r wall user sys <"$times"
  cpu=$(echo "$user + $sys" | bc)
  total_wall=$(echo "$total_wall + $wall" | bc)
  total_cpu=$(echo "$total_cpu + $cpu" | bc)
  rows+=("$(printf '%-18s %9.1f %9.1f' "$name" "$wall" "$cpu")")
}

cores=$(taskset -c "$cpus" nproc)
run_tree() {
  local tag=$1
  shift
  step "configure $tag" cmake -S "$src" -B "$work/$tag" -G Ninja "$@"
  step "build $tag" cmake --build "$work/$tag" --parallel "$cores"
  step "tests $tag" "$src/scripts/ctest-parallel" "$work/$tag"
}
# The same configurations as scripts/test --ci, which CI runs.
ci=(-DVELMOR_TESTS=ON -DVELMOR_SPLIT_TESTS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DVELMOR_UNITY_BATCH=32)
for tree in $trees; do
  case $tree in
    normal) run_tree normal "${ci[@]}" ;;
    sanitize) run_tree sanitize -DVELMOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "${ci[@]}" "-DVELMOR_SANITIZE_OPT=-O0;-g0" -DVELMOR_PCH=ON ;;
  esac
done

units=$(grep -c '"file"' "$work/$tree/compile_commands.json" || true)
printf '%-18s %9s %9s\n' step wall_s cpu_s
printf '%s\n' "${rows[@]}"
printf '%-18s %9.1f %9.1f\n' total "$total_wall" "$total_cpu"
echo "cores: $cpus; translation units ($tree tree): $units"
