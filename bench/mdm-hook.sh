#!/usr/bin/env bash
# The managed hook of an enrolled user on Stop:
#   hook      `mdm hook --agent claude` (preferences read and checked, the
#             enrolment looked up, the event handed to `watch agent`)
#             against `watch agent` run directly with the same input. The
#             hook may cost one process start more than 1.1x the direct
#             run: the row's reference is 1.1 x direct + one start of the
#             hook's own executable, target <= 1.0.
# Both run as an unprivileged user through setpriv (the hook refuses root).
# Usage: bench/mdm-hook.sh [--quick] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=40
[ "$quick" = 1 ] && runs=15
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench/mdm-hook.sh needs root (it runs the hook as another user)" >&2; exit 1; }
ninja -C "$build" velmor velmor-mdm-hook-bench velmor-standin >/dev/null
build=$(cd "$build" && pwd)
driver=$build/velmor-mdm-hook-bench
velmor=$build/velmor
key_prefix=$(sed -n 's/^VELMOR_MDM_ENROLLMENT_KEY_PREFIX:STRING=//p' "$build/CMakeCache.txt")
token_prefix=$(sed -n 's/^VELMOR_CLI_ACCESS_TOKEN_PREFIX:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
chmod 0755 "$work"
source bench/standin.sh
cleanup() {
  stop_standin
  rm -rf "$work"
}
trap cleanup EXIT
key=$key_prefix$(printf 'K%.0s' $(seq 43))
start_standin --mdm-enrollment "$key" "$token_prefix$(printf 'T%.0s' $(seq 40))-_9"

sysroot=$work/root
mkdir -p -m 0755 "$sysroot" "$sysroot/etc" "$sysroot/etc/velmor-mdm"
printf '{"ApiURL":"%s","EnrollmentKey":"%s","WorkEmail":"dev@example.com","Agents":["claude"],"AuthorizeReviewUploads":true,"AuthorizeReviewerCommands":true}' \
  "$api" "$key" >"$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"
chmod 0644 "$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"

# An enrolled user: `mdm enroll` against the stand-in wrote the manager
# home.
user=$work/user
home="$user/.config/Velmor MDM"
mkdir -m 0700 "$user"
chown 65534:65534 "$user"
as_user="setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=$user PATH=/usr/bin:/bin"
$as_user "$driver" --enroll "$sysroot" "$velmor" >/dev/null
[ -f "$home/state.json" ] || { echo "mdm enroll wrote no manager home" >&2; exit 1; }
printf '{"hook_event_name":"Stop","session_id":"bench-session","cwd":"%s"}' "$work" >"$work/event.json"

hook="$as_user $driver $sysroot $velmor claude"
direct="$as_user $velmor --api-url $api watch agent --agent claude --manager-home '$home'"
[ "$(sh -c "$hook <$work/event.json")" = '{}' ] || { echo "the hook did not answer as watch agent does" >&2; exit 1; }

hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/hook.json" \
  "sh -c \"$hook <$work/event.json\"" \
  "sh -c \"$direct <$work/event.json\"" \
  "$driver --start-only" >/dev/null
python3 - "$work/hook.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
hook, direct, start = (x["median"] * 1000 for x in r)
ref = 1.1 * direct + start
print(f"mdm hook on Stop, enrolled user:        {hook:8.2f} ms (median)")
print(f"watch agent run directly, same input:   {direct:8.2f} ms (median)")
print(f"one start of the hook's executable:     {start:8.2f} ms (median)")
print(f"ROW\tmdm hook Stop / (1.1 x watch agent direct + one process start)\t{hook:.2f}ms\t{ref:.2f}ms\t{hook / ref:.2f}\t<=1.0")
PY
