#!/usr/bin/env bash
# A 200 MB, 20,000-file tree uploaded to the stand-in (a separate process,
# so its memory is not counted) next to `tar c | gzip -1 | sha256sum` of the
# same tree. Prints time, bytes and peak memory of both.
# Usage: bench/upload.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" velmor-upload-bench velmor-standin >/dev/null
work=$(mktemp -d)
standin_pid=
cleanup() { if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi; rm -rf "$work"; }
trap cleanup EXIT

"$build/velmor-upload-bench" make "$work/tree" 20000 10000
"$build/tests/standin/velmor-standin" >"$work/standin.out" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/standin.out" ] && break; sleep 0.1; done
api=$(head -1 "$work/standin.out")

/usr/bin/time -f "pipeline time=%es peak_rss=%MKiB" bash -c \
  "tar -C '$work' -c tree | gzip -1 | tee >(wc -c >'$work/gz.bytes') | sha256sum >/dev/null" 2>"$work/pipe.time"
echo "pipeline $(cat "$work/pipe.time") sent=$(( $(cat "$work/gz.bytes") / 1048576 ))MiB (peak of the largest step)"
"$build/velmor-upload-bench" upload "$work/tree" "$api"
