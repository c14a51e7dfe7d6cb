#!/usr/bin/env bash
# `npm-setup --mode update` with nothing to change (both agents set up,
# hooks in place, an approval recorded) beside the skills installer's
# `npm exec` alone, which the update runs once: at most 1.2x. npm runs
# offline on the skills installer fixture of the end-to-end tests, packed
# and installed into a scratch prefix, under a scratch home.
# Usage: bench/npm-setup.sh [--quick] [build-dir]   (a Release-like tree)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=20
# Each run is an npm exec of a second or more whose time alone swings by a
# few hundred milliseconds on a busy machine: with five runs two medians of
# the same build were 0.4 apart, more than the margin the row checks.
[ "$quick" = 1 ] && runs=10
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
command -v npm >/dev/null && command -v node >/dev/null || { echo "npm and node are missing: scripts/install-deps" >&2; exit 1; }
ninja -C "$build" velmor >/dev/null
node=$(command -v node)
npmcli=$(readlink -f "$(command -v npm)")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The executable as the launcher ships it: without the debug sections a
# development tree carries, which would only inflate the digests the update
# checks.
bin="$work/velmor"
strip -o "$bin" "$build/velmor"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" VELMOR_CONFIG_DIR="$work/home/config"
export npm_config_offline=true npm_config_cache="$work/npm-cache" npm_config_userconfig="$work/npmrc"
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
unset CLAUDE_CONFIG_DIR CODEX_HOME VELMOR_DEV_INSTALL VELMOR_TOKEN VELMOR_API_URL GIT_DIR GIT_WORK_TREE
mkdir -p "$HOME/.local/bin" "$VELMOR_CONFIG_DIR" "$work/src/skills/velmor"
printf -- '---\nname: velmor\ndescription: Velmor reviews\n---\n' >"$work/src/skills/velmor/SKILL.md"
cp -r tests/e2e/npm_skills "$work/skills"
(cd "$work/skills" && npm pack --silent --pack-destination "$work" >/dev/null)
npm install --silent --prefix "$work/skills-prefix" "$work/skills-0.0.0-fixture.tgz" >/dev/null

digest=$(sha256sum "$bin" | cut -d' ' -f1)
setup=("$bin" npm-setup --manager-home "$XDG_DATA_HOME/velmor-node" --executable "$HOME/.local/bin/velmor"
  --release-version 2026.1.1.1 --release-source npm --release-sha256 "$digest" --package-version 0.0.0-bench
  --node "$node" --npm "$npmcli" --default-skill-source "$work/src" --skills-npm-option "--prefix=$work/skills-prefix")
"${setup[@]}" --mode install --agent claude,codex --approve-uploads >/dev/null
printf -v update '%q ' "${setup[@]}" --mode update
printf -v skills '%q ' "$node" "$npmcli" exec --yes "--prefix=$work/skills-prefix" -- skills add "$work/src" \
  --skill velmor --global --yes --agent claude-code codex

hyperfine --warmup 1 --runs "$runs" --export-json "$work/npm-setup.json" \
  -n update "$update >/dev/null" -n skills "$skills >/dev/null" >/dev/null

python3 - "$work/npm-setup.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ours, ref = r["update"], r["skills"]
print(f"npm-setup --mode update: {ours * 1e3:.1f} ms, the skills installer's npm exec alone {ref * 1e3:.1f} ms: "
      f"{ours / ref:.2f}x (target 1.2)")
print(f"ROW\tnpm-setup --mode update vs npm exec skills\t{ours * 1e3:.1f}ms\t{ref * 1e3:.1f}ms\t{ours / ref:.2f}\t<=1.2")
PY
