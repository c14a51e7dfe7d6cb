#!/usr/bin/env bash
# The agent hook (`watch agent`) as Claude Code runs it, against
# velmor-standin, with a manager home that `npm-setup` set up with uploads
# approved and a `velmor login` beside it. Runs interleave with their reference,
# one process per run, the event on standard input from a file; medians
# are compared.
#   1. an event answered with {} at once: Stop of a turn that has no
#      watcher (an event without a session beside it, for the table),
#      against `velmor version`; target <= 1.5x.
#   2. a prompt on the capture benchmark's tree, from the hook's start to
#      its answer (watcher started, first scan done, ready), each run a
#      new turn cancelled afterwards, against `git status --porcelain -z
#      --untracked-files=all` + `find . -type d` in the same tree; target
#      <= 2x that + 150 ms.
#   3. `watch results` and `watch findings ls` against an idle watcher
#      while the stand-in answers whoami only after 3 s (so a reply that
#      waits for the account shows), the slower of the two against
#      `velmor version`; target <= 1.5x + 20 ms. Beside them, for the
#      table: the same prompt again, answered by the running watcher (the
#      hook's own share of a prompt).
# Usage: bench/agent-hook.sh [--quick] [build-dir] [tree-dir]
#   (default build-bench, configured RelWithDebInfo when it does not exist
#   yet); --quick: the quick capture tree and 10 runs each (RUNS
#   overrides; default 40).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build-bench}
if [ "$quick" = 1 ]; then
  dirs=38 runs=${RUNS:-10} tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-quick-tree}
else
  dirs=198 runs=${RUNS:-40} tree=${args[1]:-${TMPDIR:-/tmp}/velmor-capture-bench-tree}
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON >/dev/null
fi
ninja -C "$build" velmor velmor-standin >/dev/null
build=$(cd "$build" && pwd)
bin=$build/velmor

source bench/capture_tree.sh
makeCaptureTree "$tree" "$dirs"

work=$(mktemp -d)
slow_pid=
source bench/standin.sh
cleanup() {
  stop_standin
  if [ -n "$slow_pid" ]; then
    kill "$slow_pid" 2>/dev/null || true
    wait "$slow_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
start_standin
"$build/tests/standin/velmor-standin" --whoami-delay-ms 3000 >"$work/slow.out" &
slow_pid=$!
for _ in $(seq 100); do [ -s "$work/slow.out" ] && break; sleep 0.1; done
slow_api=$(head -1 "$work/slow.out")
[ -n "$api" ] && [ -n "$slow_api" ] || { echo "agent-hook: the stand-in did not start" >&2; exit 1; }

export HOME=$work/home VELMOR_CONFIG_DIR=$work/config
mkdir -p "$HOME" "$work/idle"
mkdir -m 0700 "$VELMOR_CONFIG_DIR"
unset VELMOR_API_URL VELMOR_TOKEN VELMOR_PROFILE VELMOR_HOME XDG_CONFIG_HOME XDG_DATA_HOME GIT_DIR GIT_WORK_TREE \
  GIT_INDEX_FILE CLAUDE_CONFIG_DIR CODEX_HOME VELMOR_DEV_INSTALL
git init -q -b main "$work/idle"
echo one >"$work/idle/a.txt"
git -C "$work/idle" add -A
git -C "$work/idle" -c user.name=b -c user.email=b@example.com commit -q -m base

# The manager homes as the Node installer leaves them: `npm-setup --mode
# install --agent claude --approve-uploads` for each stand-in (npm offline,
# on the skills installer fixture of the end-to-end tests), then `velmor
# login` into the credential directory it records, so that the hook's
# token is a login's, whose account a watcher asks the service for.
command -v npm >/dev/null && command -v node >/dev/null || { echo "npm and node are missing: scripts/install-deps" >&2; exit 1; }
export npm_config_offline=true npm_config_cache="$work/npm-cache" npm_config_userconfig="$work/npmrc"
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
mkdir -p "$work/src/skills/velmor" "$HOME/.local/bin"
printf -- '---\nname: velmor\ndescription: Velmor reviews\n---\n' >"$work/src/skills/velmor/SKILL.md"
cp -r tests/e2e/npm_skills "$work/skills"
(cd "$work/skills" && npm pack --silent --pack-destination "$work" >/dev/null)
npm install --silent --prefix "$work/skills-prefix" "$work/skills-0.0.0-fixture.tgz" >/dev/null
# The executable as the launcher ships it, without debug sections.
strip -o "$work/velmor-release" "$bin"
digest=$(sha256sum "$work/velmor-release" | cut -d' ' -f1)
fast_api=$api
for pair in "manager $fast_api" "slow-manager $slow_api"; do
  read -r name api <<<"$pair"
  "$work/velmor-release" --api-url "$api" npm-setup --mode install --agent claude --approve-uploads \
    --manager-home "$work/$name" --executable "$HOME/.local/bin/velmor" --release-version 2026.1.1.1 \
    --release-source npm --release-sha256 "$digest" --package-version 0.0.0-bench --node "$(command -v node)" \
    --npm "$(readlink -f "$(command -v npm)")" --default-skill-source "$work/src" \
    --skills-npm-option "--prefix=$work/skills-prefix" >/dev/null
  standin_login "$VELMOR_CONFIG_DIR" "$bin"
done
api=$fast_api

python3 - "$bin" "$api" "$slow_api" "$work" "$tree" "$runs" <<'PY'
import json, os, re, statistics, subprocess, sys, time
bin, api, slowAPI, work, tree, runs = sys.argv[1:]
runs = int(runs)

def managerHome(name, url):
    home = os.path.join(work, name)
    state = json.load(open(os.path.join(home, "state.json")))
    grants = [g for g in state["grants"] if g["api"] == url and g["scope"] == "global"]
    if state["api"] != url or not state["identities"].get(url) or not grants or not state["credentialDirs"].get(url):
        sys.exit(f"npm-setup left {home} without an approval for {url}: {state}")
    return home

fast, slow = managerHome("manager", api), managerHome("slow-manager", slowAPI)

def hookArgv(home):
    return [bin, "watch", "agent", "--agent=claude", "--owner=velmor-node", "--manager-home=" + home]

def eventFile(name, event):
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(event, f)
    return path

def run(argv, stdin=None, cwd=work):
    with open(stdin or os.devnull, "rb") as f:
        t = time.perf_counter()
        p = subprocess.run(argv, stdin=f, capture_output=True, cwd=cwd)
        return time.perf_counter() - t, p

def answer(argv, stdin=None, cwd=work):
    _, p = run(argv, stdin, cwd)
    assert p.returncode == 0, p.stderr
    return p.stdout

def ms(x):
    return f"{x * 1000:.1f}ms"

rows, table = [], []

# 1. Answered at once.
stop = eventFile("stop", {"session_id": "bench", "turn_id": "no-watcher", "hook_event_name": "Stop"})
nosession = eventFile("nosession", {"hook_event_name": "Stop"})
assert answer(hookArgv(fast), stop) == b"{}\n"
times = {"stop": [], "nosession": [], "version": []}
for _ in range(max(runs, 20)):
    times["stop"].append(run(hookArgv(fast), stop)[0])
    times["nosession"].append(run(hookArgv(fast), nosession)[0])
    times["version"].append(run([bin, "version"])[0])
version = statistics.median(times["version"])
ours = statistics.median(times["stop"])
table.append(("Stop without a watcher", ours, version))
table.append(("event without a session", statistics.median(times["nosession"]), version))
rows.append(("watch agent answering {} (Stop without a watcher)", ms(ours), ms(version), ours / version, "<=1.5"))

# 2. A prompt on the capture tree: start to answer.
def prompt(home, turn, cwd):
    return eventFile("prompt-" + turn, {"session_id": "bench", "turn_id": turn, "hook_event_name": "UserPromptSubmit",
                                        "cwd": cwd, "prompt": "Fix the cart total."})

def cancel(home, turn):
    out = answer(hookArgv(home), eventFile("end-" + turn, {"session_id": "bench", "turn_id": turn,
                                                            "hook_event_name": "Interrupt"}))
    assert out == b"{}\n", out

gitRef = "git status --porcelain -z --untracked-files=all >/dev/null && find . -type d >/dev/null"
times = {"prompt": [], "git": []}
for i in range(runs):
    turn = f"turn-{i}"
    t, p = run(hookArgv(fast), prompt(fast, turn, tree), cwd=tree)
    assert b"hookSpecificOutput" in p.stdout, p.stdout
    times["prompt"].append(t)
    cancel(fast, turn)
    times["git"].append(run(["sh", "-c", gitRef], cwd=tree)[0])
ours, git = statistics.median(times["prompt"]), statistics.median(times["git"])
bound = 2 * git + 0.150
table.append(("prompt on the capture tree", ours, git))
rows.append(("prompt hook on the capture tree, start to answer", ms(ours), "2x" + ms(git) + "+150ms", ours / bound,
             "<=1.0"))

# 3. Replies of an idle watcher while whoami takes 3 s.
out = answer(hookArgv(slow), prompt(slow, "idle", os.path.join(work, "idle")))
key = re.search(r"--control ([0-9a-f]{64})", json.loads(out)["hookSpecificOutput"]["additionalContext"]).group(1)
times = {"results": [], "findings": [], "version": [], "reuse": []}
again = prompt(slow, "idle", os.path.join(work, "idle"))
for _ in range(runs):
    times["reuse"].append(run(hookArgv(slow), again)[0])
    times["results"].append(run([bin, "watch", "results", "--control", key])[0])
    times["findings"].append(run([bin, "watch", "findings", "ls", "--control", key])[0])
    times["version"].append(run([bin, "version"])[0])
cancel(slow, "idle")
version = statistics.median(times["version"])
results, findings = statistics.median(times["results"]), statistics.median(times["findings"])
table.append(("prompt again, watcher reused", statistics.median(times["reuse"]), version))
table.append(("watch results, whoami slow", results, version))
table.append(("watch findings ls, whoami slow", findings, version))
worst = max(results, findings)
rows.append(("watch results / findings ls on an idle watcher, whoami 3 s", ms(worst), "1.5x" + ms(version) + "+20ms",
             worst / (1.5 * version + 0.020), "<=1.0"))

print(f"{'measure':40} {'median':>10} {'reference':>10}")
for name, value, ref in table:
    print(f"{name:40} {ms(value):>10} {ms(ref):>10}")
for measure, o, r, ratio, target in rows:
    print(f"ROW\t{measure}\t{o}\t{r}\t{ratio:.2f}\t{target}")
PY
