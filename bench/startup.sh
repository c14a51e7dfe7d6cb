#!/usr/bin/env bash
# Start-up cost of short velmor commands next to /bin/true and
# `git --version`, measured in one hyperfine run so the ratios are comparable
# even on a loaded machine. Targets: `version` at most 1.0x `git --version`,
# `whoami` without a login at most 1.3x. hyperfine times each command's
# runs one after another, so a burst of other work can land on one command
# alone: the runs are split into rounds, and each target's ratio is the
# median over the rounds of the round's median against git's.
# Usage: bench/startup.sh [--quick] [build-dir|path/to/velmor [path/to/baseline-velmor]]
# With a baseline, its commands run in the same hyperfine run (rows "base:").
# RUNS sets the number of runs per command (default 300; 100 with --quick),
# ROUNDS the rounds they are split into (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
bin=${1:-build/velmor}
[ -d "$bin" ] && bin=$bin/velmor
base=${2:-}
runs=${RUNS:-$([ "$quick" = 1 ] && echo 100 || echo 300)}
rounds=${ROUNDS:-10}
for b in "$bin" ${base:+"$base"}; do
  [ -x "$b" ] || { echo "build first: $b not found" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# An empty home and a clean environment: whoami runs without a login or
# settings, and nothing from the caller's environment changes what is timed.
mkdir "$tmp/home"

cmds=(-n true /bin/true -n git "git --version")
add() {
  local prefix=$1 b=$2
  cmds+=(-n "${prefix}version" "$b version" -n "${prefix}help" "$b --help" -n "${prefix}whoami" "$b whoami")
}
add "" "$bin"
[ -n "$base" ] && add "base:" "$base"

per_round=$(((runs + rounds - 1) / rounds))
for i in $(seq "$rounds"); do
  env -i PATH="$PATH" HOME="$tmp/home" LANG=C.UTF-8 \
    hyperfine -N --warmup 10 --runs "$per_round" --export-json "$tmp/round$i.json" "${cmds[@]}" >/dev/null
done

python3 - "$tmp"/round*.json <<'PY'
import json, statistics, sys
rounds = [{x["command"]: x for x in json.load(open(f))["results"]} for f in sys.argv[1:]]
# Every run of every round, per command.
r = {}
for rd in rounds:
    for name, x in rd.items():
        a = r.setdefault(name, {"times": [], "user": 0.0, "system": 0.0, "n": 0})
        a["times"] += x["times"]
        a["user"] += x["user"] * len(x["times"])
        a["system"] += x["system"] * len(x["times"])
        a["n"] += len(x["times"])
for a in r.values():
    a["mean"] = statistics.mean(a["times"])
    a["median"] = statistics.median(a["times"])
    a["user"] /= a["n"]
    a["system"] /= a["n"]
t, g = r["true"]["mean"], r["git"]["mean"]
cpu = lambda x: x["user"] + x["system"]
gc = cpu(r["git"])
# Wall time is what users wait for; CPU time (user + system) is steadier
# when other work competes for the machine.
print(f"{'command':<14}{'mean':>10}{'median':>10}{'/true':>8}{'/git':>8}{'cpu':>10}{'cpu/git':>9}")
for name, x in r.items():
    m = x["mean"]
    print(f"{name:<14}{m*1e3:>8.3f}ms{x['median']*1e3:>8.3f}ms{m/t:>8.1f}{m/g:>8.2f}"
          f"{cpu(x)*1e3:>8.3f}ms{cpu(x)/gc:>9.2f}")
for name, measure, target in [("version", "startup: version / git --version", 1.0),
                              ("whoami", "startup: whoami, no login / git --version", 1.3)]:
    ratio = statistics.median(rd[name]["median"] / rd["git"]["median"] for rd in rounds)
    m, gm = r[name]["median"], r["git"]["median"]
    print(f"ROW\t{measure}\t{m*1e3:.2f}ms\t{gm*1e3:.2f}ms\t{ratio:.2f}\t<={target}")
PY
