#!/usr/bin/env bash
# The JavaScript scanner and load walk against acorn's tokenizer in node:
# typescript.js (over the token cap, which the driver lifts) and the
# corpus scanned, best of five in one process each; scan and walk over
# the corpus; modules of about 16 MiB shaped to defeat the pattern rules,
# each in its own process for its peak memory. The corpus is installed
# under a temporary directory at run time (scripts/js-corpus).
# Usage: bench/js-scan.sh [--quick] [build-dir]   (a Release-like tree)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
build=${1:-build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
ninja -C "$build" velmor-js-scan-bench >/dev/null
driver="$build/bench/velmor-js-scan-bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$(VELMOR_JS_CORPUS="$work/corpus" scripts/js-corpus)
ts="$corpus/node_modules/typescript/lib/typescript.js"
# The conformance suite's thousands of one-line files measure start-up
# per file, not scanning: the figures keep to published packages.
mapfile -t files < <(find "$corpus/node_modules" -path '*/test262-parser-tests' -prune -o -type f \
  \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) -print | sort)
if [ "$quick" = 1 ]; then
  mapfile -t files < <(printf '%s\n' "${files[@]}" | awk 'NR % 4 == 1')
fi
printf '%s\n' "${files[@]}" >"$work/files"

cat >"$work/acorn.js" <<'JS'
const fs = require('fs');
const acorn = require(process.argv[2] + '/node_modules/acorn');
const srcs = process.argv.slice(3).flatMap((f) => f.startsWith('@') ? fs.readFileSync(f.slice(1), 'utf8').split('\n').filter(Boolean) : [f])
  .map((f) => fs.readFileSync(f, 'utf8'));
let best = Infinity;
for (let run = 0; run < 5; run++) {
  const t0 = process.hrtime.bigint();
  for (const s of srcs) {
    for (const type of ['module', 'script']) {
      try { for (const t of acorn.tokenizer(s, {ecmaVersion: 'latest', sourceType: type, allowHashBang: true,
        allowReturnOutsideFunction: true, allowAwaitOutsideFunction: true, allowImportExportEverywhere: true})) {} break; } catch (e) {}
    }
  }
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
}
console.log('ms=' + best.toFixed(1));
JS

val() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ts_ours=$("$driver" scan "$ts")
ts_acorn=$(node "$work/acorn.js" "$corpus" "$ts")
corpus_ours=$("$driver" scan "@$work/files")
corpus_walk=$("$driver" walk "@$work/files")
corpus_acorn=$(node "$work/acorn.js" "$corpus" "@$work/files")

python3 - "$ts_ours" "$ts_acorn" "$corpus_ours" "$corpus_walk" "$corpus_acorn" <<'PY' >"$work/rows"
import sys
def kv(s): return dict(p.split("=") for p in s.split())
ts, tsa, co, cw, ca = (kv(a) for a in sys.argv[1:])
def row(measure, ours, ref, target_ratio, target):
    print(f"ROW\t{measure}\t{ours:.1f}ms\t{ref:.1f}ms\t{ours / ref:.2f}\t{target}")
print(f"typescript.js: {int(ts['bytes'])/1e6:.1f} MB, {ts['tokens']} tokens; scan {ts['ms']} ms, acorn {tsa['ms']} ms, peak {ts['peak_mib']} MiB")
print(f"corpus: {co['files']} files, {int(co['bytes'])/1e6:.1f} MB, {co['tokens']} tokens; scan {co['ms']} ms, scan+walk {cw['ms']} ms, acorn {ca['ms']} ms")
row("scan typescript.js vs acorn tokenizer", float(ts['ms']), float(tsa['ms']), 0.2, "<=0.2")
row("scan corpus vs acorn tokenizer", float(co['ms']), float(ca['ms']), 0.2, "<=0.2")
row("scan+walk corpus vs acorn tokenizer", float(cw['ms']), float(ca['ms']), 1.0, "<=1.0")
PY
grep -v '^ROW' "$work/rows"
# A corpus module of the hostile modules' size: the corpus's scan and walk
# time per byte, for 16 MiB (typescript.js itself is over the token limit).
ref_ms=$(python3 -c "import sys; print(float(sys.argv[1]) * (16 << 20) / float(sys.argv[2]))" "$(val ms "$corpus_walk")" "$(val bytes "$corpus_walk")")
shapes=(templates declarations exports conditions functions nesting blocks calls closures merges regexes)
for shape in "${shapes[@]}"; do
  out=$("$driver" hostile "$shape")
  echo "hostile $shape: $out"
  python3 -c "import sys; ms,ref,peak=map(float,sys.argv[1:4]); print(f'ROW\thostile {sys.argv[4]} time vs 16 MiB of corpus\t{ms:.1f}ms\t{ref:.1f}ms\t{ms/ref:.2f}\t<=2.0'); print(f'ROW\thostile {sys.argv[4]} peak memory\t{peak:.0f}MiB\t128MiB\t{peak/128:.2f}\t<=1.0')" \
    "$(val ms "$out")" "$ref_ms" "$(val peak_mib "$out")" "$shape" >>"$work/rows"
done
grep '^ROW' "$work/rows"
