#!/usr/bin/env bash
# What managed tasks add to a command's cost, each beside what it cannot
# do without:
#   pending   the pending-setup look-up that the managed hook adapter runs
#             on every event of an unbound session, over a store of 1,000
#             task records of one scope (990 coding tasks journaling a
#             1 MiB diff each, 10 setup tasks of which one is pending),
#             against `head -qc 4096` over the same records: the look-up
#             reads each record forward only as far as the first field
#             that rules it out, so it must cost about what reading each
#             record's head does. Timed inside a process that has started
#             (as in the hook), head as a process of its own (its start,
#             the shell's glob and its reads), warm cache. At most 1.5x.
#   startup   `velmor version` and `velmor task --help` against `git
#             --version`: the dispatch looks at every command line for
#             `prepare` and `task` words, which must cost nothing
#             measurable. `version` was 0.79x when the dispatch landed,
#             the target; `task --help` builds the task commands and is
#             held to 1.0x.
#   forward   `task status` started from another copy of the program, so
#             that the dispatch verifies the pinned release and runs it,
#             against the same command run by the release itself plus one
#             `openssl dgst -sha256` of the release executable and one
#             `/bin/true`: the hash and the extra process start are all
#             forwarding may add. At most 1.1x.
# Each measure is split into rounds of interleaved commands; its ratio is
# the median over the rounds of the round's medians.
# Usage: bench/managed.sh [--quick] [build-dir]
# The store is built once per run; --quick takes fewer timed runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=30 rounds=5
[ "$quick" = 1 ] && runs=10 rounds=3
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor velmor-standin velmor-managed-bench >/dev/null
build=$(cd "$build" && pwd)
driver=$build/velmor-managed-bench
work=$(mktemp -d)
source bench/standin.sh
trap 'stop_standin; rm -rf "$work"' EXIT

# ---- pending ----
store="$work/managed"
"$driver" make "$store"
# Warm both over the records once, then: the look-up in process (median
# of the runs), head as the process it is (hyperfine's median).
head -qc 4096 "$store"/tasks/*.json >/dev/null
ours_us=$("$driver" scan "$store" "$runs") || { echo "the look-up did not find the pending setup task" >&2; exit 1; }
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/pending.json" \
  "sh -c 'exec head -qc 4096 $store/tasks/*.json >/dev/null'" >/dev/null
python3 - "$work/pending.json" "$ours_us" >"$work/rows" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, ref = float(sys.argv[2]) / 1000, r[0]["median"] * 1000
print(f"pendingManagedSetup, 1,000 records (990 x 1 MiB diffs): {ours:8.2f} ms (median)")
print(f"head -qc 4096 over the same records:                   {ref:8.2f} ms (median)")
print(f"ROW\tpendingManagedSetup, 1,000 records / head -qc 4096\t{ours:.2f}ms\t{ref:.2f}ms\t{ours / ref:.2f}\t<=1.5")
PY

# ---- the program as it ships, a release of it, a task pinned to it ----
# Copies without debug information: what is hashed and started is what an
# installation holds. The agent starts $agent_velmor; the task's release
# is $release_velmor under the runtime home (the scratch home here).
source bench/runtimes_launch.sh
mkdir -p "$work/bin" "$work/home"
strip --strip-debug -o "$work/bin/velmor" "$build/velmor"
agent_velmor=$work/bin/velmor
export HOME=$work/home VELMOR_CONFIG_DIR=$work/config VELMOR_RUNTIME_HOME=$work/home
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
mkdir -m 0700 "$VELMOR_CONFIG_DIR"
version=2026.1.15.1
exe=$agent_velmor bench_install_releases "$version"
release_velmor=$HOME/.local/share/velmor/versions/$version/velmor

# ---- startup ----
cmds=(-n true /bin/true -n git "git --version" -n version "$agent_velmor version" -n "task --help" "$agent_velmor task --help")
per_round=$(((runs * 3 + rounds - 1) / rounds))
for i in $(seq "$rounds"); do
  env -i PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 \
    hyperfine -N --warmup 5 --runs "$per_round" --export-json "$work/startup$i.json" "${cmds[@]}" >/dev/null
done

# ---- forward ----
start_standin
standin_login "$VELMOR_CONFIG_DIR" "$agent_velmor"
repo=$work/repo
git init -q "$repo"
git -C "$repo" -c user.name=b -c user.email=b@example.test commit -q --allow-empty -m base
store=$VELMOR_CONFIG_DIR/managed
mkdir -p -m 0700 "$store/tasks"
task=$(python3 - "$store" "$repo" "$api" "$version" <<'PY'
import os, sys
sys.path.insert(0, "bench")
import managed_task
store, repo, api, version = sys.argv[1:5]
print(managed_task.save(store, managed_task.record(repo, api, version, prompt="Benchmark the dispatch",
                                                   runtime_home=os.environ["VELMOR_RUNTIME_HOME"])))
PY
)
state() { python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])'; }
[ "$("$release_velmor" --api-url "$api" task consent "$task" --allow | state)" = consent_recorded ]
# The adoption events go out on the first reads; later ones only observe.
"$release_velmor" --api-url "$api" task status "$task" >/dev/null
"$release_velmor" --api-url "$api" task status "$task" >/dev/null
forwarded=$(cd "$repo" && "$agent_velmor" --api-url "$api" task status "$task")
inplace=$(cd "$repo" && "$release_velmor" --api-url "$api" task status "$task")
[ "$(state <<<"$forwarded")" = "$(state <<<"$inplace")" ] || { echo "forwarded: $forwarded; in place: $inplace" >&2; exit 1; }
cp "$store/tasks/$task.json" "$work/task.json"
for i in $(seq "$rounds"); do
  (cd "$repo" && hyperfine -N --warmup 2 --runs "$(((runs + rounds - 1) / rounds))" --export-json "$work/forward$i.json" \
    --prepare "cp $work/task.json $store/tasks/$task.json" \
    -n forwarded "$agent_velmor --api-url $api task status $task" \
    -n "in place" "$release_velmor --api-url $api task status $task" \
    -n dgst "openssl dgst -sha256 $release_velmor" \
    -n true /bin/true >/dev/null)
done

python3 - "$work" "$rounds" >>"$work/rows" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def load(name):
    return [{x["command"]: x for x in json.load(open(f"{work}/{name}{i}.json"))["results"]} for i in range(1, rounds + 1)]
def median(rds, name):
    return statistics.median(t for rd in rds for t in rd[name]["times"])
st = load("startup")
for name, label, target in [("version", "velmor version / git --version", 0.79),
                            ("task --help", "velmor task --help / git --version", 1.0)]:
    ratio = statistics.median(rd[name]["median"] / rd["git"]["median"] for rd in st)
    ours, ref = median(st, name), median(st, "git")
    print(f"{label}: {ours * 1e3:.2f} ms against {ref * 1e3:.2f} ms = {ratio:.2f}x (target {target})")
    print(f"ROW\t{label}\t{ours * 1e3:.2f}ms\t{ref * 1e3:.2f}ms\t{ratio:.2f}\t<={target}")
fw = load("forward")
floor = lambda rd: rd["in place"]["median"] + rd["dgst"]["median"] + rd["true"]["median"]
ratio = statistics.median(rd["forwarded"]["median"] / floor(rd) for rd in fw)
ours = median(fw, "forwarded")
ref = median(fw, "in place") + median(fw, "dgst") + median(fw, "true")
for part in ("in place", "dgst", "true"):
    print(f"  {part}: {median(fw, part) * 1e3:.2f} ms")
label = "forwarded task status / in place + openssl dgst + /bin/true"
print(f"{label}: {ours * 1e3:.2f} ms against {ref * 1e3:.2f} ms = {ratio:.2f}x (target 1.1)")
print(f"ROW\t{label}\t{ours * 1e3:.2f}ms\t{ref * 1e3:.2f}ms\t{ratio:.2f}\t<=1.1")
PY
grep -v '^ROW' "$work/rows"
grep '^ROW' "$work/rows"
