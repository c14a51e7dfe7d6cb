#!/usr/bin/env bash
# The session watcher's review next to the Git calls it replaces. Diff
# (the in-process unified diff) against `git diff --no-index` on the same
# inputs, written to disk for git, medians of interleaved runs:
#   tree       a 20,000-file snapshot shaped as bench/capture.sh's tree,
#              10 files changed; git gets directories of those files only
#   scattered  a 100,000-line file with 1% of its lines changed at
#              scattered places
#   disjoint   two 100,000-line files with no line in common
#   alphabet   two 100,000-line files over an 8-letter alphabet, with the
#              changed lines beside those of `diff --minimal` (the slowest
#              part: its count is kept in ${TMPDIR:-/tmp} for the same
#              inputs)
# and Diff's peak heap beside the two contents it compared. One ROW line
# per target; a new measure adds its lines to the rows below.
# Usage: bench/session-review.sh [--quick] [build-dir]
#   --quick: fewer runs of each (the inputs stay as large).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
ninja -C "$build" velmor-session-review-bench >/dev/null
driver=$(cd "$build" && pwd)/bench/velmor-session-review-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quickflag=()
[ "$quick" = 1 ] && quickflag=(--quick)
out=$("$driver" "${quickflag[@]}" "$work")

# diff --minimal of the alphabet case takes about 20 s: counted once per input.
letters=$work/alphabet
key=$(cat "$letters/a/letters.txt" "$letters/b/letters.txt" | sha256sum | cut -c1-16)
cache=${TMPDIR:-/tmp}/velmor-session-review-minimal-$key
# Under a shared directory: only a file of ours is believed, and it is
# written under a fresh name first.
if [ -L "$cache" ] || [ ! -O "$cache" ] || [ ! -s "$cache" ]; then
  echo "diff --minimal of the 8-letter files (about 20 s, kept in $cache) ..." >&2
  fresh=$(mktemp "$cache.XXXXXX")
  { diff --minimal "$letters/a/letters.txt" "$letters/b/letters.txt" || true; } | grep -c '^[<>]' >"$fresh"
  mv -f "$fresh" "$cache"
fi
minimal=$(cat "$cache")

python3 - "$out" "$minimal" <<'PY'
import sys
kv = {}
for part in sys.argv[1].split():
    k, v = part.split("=")
    kv[k] = v
minimal = int(sys.argv[2])
rows = []
cases = [("tree", "Diff, 20,000-file tree, 10 changed", 1.5),
         ("scattered", "Diff, 100,000 lines, 1% changed", 1.5),
         ("disjoint", "Diff, 100,000 lines, none in common", 1.5),
         ("alphabet", "Diff, 100,000 lines over 8 letters", 2.0)]
print(f"{'input':38} {'Diff':>10} {'git':>10} {'ratio':>6} {'target':>6}  changed lines (ours / git)")
for name, label, target in cases:
    ours, git = float(kv[f"{name}_diff_us"]) / 1000, float(kv[f"{name}_git_us"]) / 1000
    print(f"{label:38} {ours:8.1f}ms {git:8.1f}ms {ours / git:6.2f} {target:6.1f}  "
          f"{kv[f'{name}_changed']} / {kv[f'{name}_git_changed']}")
    rows.append((f"{label} / git diff --no-index", f"{ours:.1f}ms", f"{git:.1f}ms", f"{ours / git:.2f}", f"<={target}"))
changed = int(kv["alphabet_changed"])
print(f"8 letters, changed lines: Diff {changed}, git {kv['alphabet_git_changed']}, diff --minimal {minimal}: "
      f"{changed / minimal:.3f}x minimal (target 1.05)")
rows.append(("Diff changed lines, 8 letters / diff --minimal", str(changed), str(minimal), f"{changed / minimal:.3f}", "<=1.05"))
for name, label in [("scattered", "1% changed"), ("disjoint", "none in common"), ("alphabet", "8 letters")]:
    peak, content = int(kv[f"{name}_peak_bytes"]), int(kv[f"{name}_content_bytes"])
    print(f"peak heap of Diff, {label + ':':16} {peak / 1e6:6.1f} MB for {content / 1e6:5.1f} MB of contents = {peak / content:.2f}x")
    # The 8-letter lines are two bytes: the per-line arrays outweigh such
    # contents whatever the diff does, so that case is shown, not held to 2x.
    if name != "alphabet":
        rows.append((f"Diff peak memory / the two contents, {label}", f"{peak / 1e6:.1f}MB", f"{content / 1e6:.1f}MB",
                     f"{peak / content:.2f}", "<=2"))
for r in rows:
    print("ROW\t" + "\t".join(r))
PY
