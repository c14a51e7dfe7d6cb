#!/usr/bin/env bash
# The pack pre-flight (`velmor ziruvovod pack --check`: every file read,
# hashed and written into the layer's gzip stream at level 9, nothing
# kept) on a tree of about 100 MB of text-like files, next to the same
# tree through `tar --sort=name … | gzip -9n`, the reference for one sealed
# layer. Both run in turn in the same run; medians are shown, with the
# pre-flight's peak memory.
# Usage: bench/pack-check.sh [--quick] [build-dir]
#   --quick: about 20 MB, three runs.
set -euo pipefail
cd "$(dirname "$0")/.."
files=800 runs=5
if [ "${1:-}" = --quick ]; then
  files=160 runs=3
  shift
fi
build=${1:-build}
ninja -C "$build" velmor >/dev/null
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
velmor=$(cd "$build" && pwd)/velmor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 128 KiB a file of words drawn from a small vocabulary: compressible as
# source and data are, so gzip does real work at level 9.
python3 - "$work/proj" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
vocab = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4096)]
os.makedirs(f"{root}/dist")
os.makedirs(f"{root}/assets")
open(f"{root}/ziruvovod.yaml", "w").write(
    "name: bench/reviewer\nversion: 1.0.0\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/index.js]\n")
open(f"{root}/package.json", "w").write('{"name":"reviewer","version":"1.0.0"}\n')
open(f"{root}/dist/index.js", "w").write("console.log('review');\n")
for i in range(files):
    words = []
    size = 0
    while size < 131072:
        w = rng.choice(vocab)
        words.append(w)
        size += len(w) + 1
    open(f"{root}/assets/{i:05d}.txt", "w").write(" ".join(words)[:131072])
PY
mb=$(du -sm "$work/proj" | cut -f1)
mkdir -p "$work/home"
run_env=(env -i "HOME=$work/home" "PATH=/usr/bin:/bin" "VELMOR_CONFIG_DIR=$work/home/config" "TMPDIR=$work")
"${run_env[@]}" "$velmor" ziruvovod pack --check "$work/proj" >/dev/null

hyperfine --warmup 1 --runs "$runs" --export-json "$work/runs.json" \
  -n "pack --check" "${run_env[*]} $velmor ziruvovod pack --check $work/proj" \
  -n "tar | gzip -9n" "cd $work/proj && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - . | gzip -9n > /dev/null" \
  >/dev/null
peak=$( { /usr/bin/time -f %M "${run_env[@]}" "$velmor" ziruvovod pack --check "$work/proj" >/dev/null; } 2>&1 | tail -1)

python3 - "$work/runs.json" "$peak" "$mb" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ours, ref = r["pack --check"], r["tar | gzip -9n"]
print(f"tree: {sys.argv[3]} MB")
print(f"{'':16}{'median':>10}{'ratio':>8}")
print(f"{'pack --check':16}{ours:>9.2f}s{ours / ref:>8.2f}   peak {int(sys.argv[2]) / 1024:.1f} MiB")
print(f"{'tar | gzip -9n':16}{ref:>9.2f}s{1:>8.2f}")
print(f"ROW\tpack --check vs tar|gzip -9n ({sys.argv[3]} MB)\t{ours:.2f}s\t{ref:.2f}s\t{ours / ref:.2f}\t<=1.1")
PY
