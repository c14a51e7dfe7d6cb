# Sourced by bench/runtimes.sh: the launcher and the hook fan-out through
# the built program, each interleaved with its reference (round-robin, one
# process per run), medians compared.
#   1. `velmor version` through the global command in a pinned checkout
#      against the release run directly plus `git rev-parse
#      --show-toplevel`: at most 2x (the verification and probe are kept
#      under the release's stamp; the first run pays them).
#   2. `watch hook --dispatch` of a read-only tool call in a checkout that
#      pins nothing, so that three releases (copies of the built program)
#      each run it, against their own `watch hook` run one after another:
#      at most 1.2x.
#   3. `watch hook --dispatch` with no release to run against `git
#      rev-parse --show-toplevel`: at most 2x.
# Needs: $exe (the built velmor without debug information), $quick (0 or
# 1). Prints ROW lines.
# Copies of $exe as the side-by-side releases of the versions given under
# $HOME, each with the installation record that makes it ready (written as
# installing it from the release catalog writes it, which needs a signed
# catalog this benchmark has no use for), and as the global command.
bench_install_releases() {
  local v d
  for v in "$@"; do
    d=$HOME/.local/share/velmor/versions/$v
    mkdir -p "$d"
    cp "$exe" "$d/velmor"
    chmod 755 "$d/velmor"
    python3 bench/bench_state.py installation "$d/velmor" "$v"
  done
  mkdir -p "$HOME/.local/bin"
  cp "$exe" "$HOME/.local/bin/velmor"
}

# The default profile's consent for the API URL $1 under
# $VELMOR_CONFIG_DIR, given by `watch add --yes` for the checkouts that
# follow; prints the consent directory.
bench_approve() {
  local api=$1
  shift
  "$exe" --api-url "$api" watch add --yes --agent both "$@" >/dev/null
  python3 -c 'import hashlib,os,sys; print(os.path.join(os.environ["VELMOR_CONFIG_DIR"], "watch", hashlib.sha256((sys.argv[1] + "\0default").encode()).hexdigest()))' "$api"
}

runtimes_launch_rows() {
  local runs=${RUNS:-$([ "$quick" = 1 ] && echo 15 || echo 100)}
  local t
  t=$(mktemp -d)
  (
    set -euo pipefail
    trap 'rm -rf "$t"' EXIT
    mkdir -p "$t/home" "$t/config"
    export HOME=$t/home VELMOR_CONFIG_DIR=$t/config
    unset VELMOR_API_URL VELMOR_PROFILE GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
    local api=http://127.0.0.1:9/api
    local versions=(2026.11.20.1 2026.11.20.2 2026.11.20.3)
    bench_install_releases "${versions[@]}"
    mkdir -p "$t/repo/.claude/skills/velmor-review/references"
    git -C "$t/repo" init -q -b main
    echo "## Select CLI release 2026.11.20.2" >"$t/repo/.claude/skills/velmor-review/references/install.md"
    local repo
    repo=$(cd "$t/repo" && pwd -P)
    local W
    W=$(bench_approve "$api" "$repo")
    mkdir -p "$t/free"
    git -C "$t/free" init -q -b main
    python3 -c 'import json,sys; print(json.dumps({"session_id":"bench","turn_id":"t1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"r1","cwd":sys.argv[1],"tool_input":{"command":"ls"}}))' "$(cd "$t/free" && pwd -P)" >"$t/call.json"
    # The release's first start through the launcher verifies and probes it.
    (cd "$repo" && "$HOME/.local/bin/velmor" version >/dev/null)

    python3 - "$t" "$runs" "$exe" "$api" "$W" "$repo" "${versions[@]}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
t, runs, bin_, api, W, repo, *versions = sys.argv[1:]
runs = int(runs)
home = os.environ["HOME"]
rel = lambda v: f"{home}/.local/share/velmor/versions/{v}/velmor"

def run(steps):
    """Wall time of steps (argv, stdin file) run one after another."""
    start = time.perf_counter()
    for argv, stdin in steps:
        with open(stdin or os.devnull, "rb") as f:
            subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=repo, check=False)
    return time.perf_counter() - start

def compare(name, ours, ref, target):
    a, b = [], []
    for _ in range(runs):
        a.append(run(ours))
        b.append(run(ref))
    o, r = statistics.median(a), statistics.median(b)
    print(f"{name}: ours {o*1000:.1f} ms, reference {r*1000:.1f} ms")
    print(f"ROW\t{name}\t{o*1000:.1f}ms\t{r*1000:.1f}ms\t{o/r:.2f}\t<={target}")

call = f"{t}/call.json"
rev = (["git", "rev-parse", "--show-toplevel"], None)
compare("launcher: version in a pinned checkout vs release + git rev-parse",
        [([f"{home}/.local/bin/velmor", "version"], None)], [([rel("2026.11.20.2"), "version"], None), rev], "2.0")
hook = lambda v: ([rel(v), "--api-url", api, "watch", "hook", "--state", f"{W}/runtimes/{v}", "--agent", "codex"], call)
for v in versions:
    os.makedirs(f"{W}/runtimes/{v}", exist_ok=True)
dispatch = ([bin_, "--api-url", api, "watch", "hook", "--dispatch", "--state", W, "--agent", "codex"], call)
compare("dispatch: tool call to three releases vs their hooks in turn", [dispatch], [hook(v) for v in versions], "1.2")
shutil.rmtree(f"{W}/runtimes")
compare("dispatch: no release to run vs git rev-parse --show-toplevel", [dispatch], [rev], "2.0")
PY
  )
}
