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
ninja -C "$build" velmor velmor-mdm-hook-bench >/dev/null
build=$(cd "$build" && pwd)
driver=$build/velmor-mdm-hook-bench
velmor=$build/velmor
key_prefix=$(sed -n 's/^VELMOR_MDM_ENROLLMENT_KEY_PREFIX:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

api=http://127.0.0.1:9/api
sysroot=$work/root
mkdir -p -m 0755 "$sysroot" "$sysroot/etc" "$sysroot/etc/velmor-mdm"
key=$key_prefix$(printf 'K%.0s' $(seq 43))
printf '{"ApiURL":"%s","EnrollmentKey":"%s","WorkEmail":"dev@example.com","Agents":["claude"],"AuthorizeReviewUploads":true,"AuthorizeReviewerCommands":true}' \
  "$api" "$key" >"$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"
chmod 0644 "$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"

# An enrolled user: the state an enrolment writes in the manager home.
user=$work/user
home="$user/.config/Velmor MDM"
mkdir -p "$home/credentials"
printf '{"api":"%s","credentialDirs":{"%s":"%s/credentials"},"grants":[{"scope":"global","api":"%s","approvedAt":"2026-12-01T00:00:00.5Z"}],"managed":{"client_id":"0b5e2c9a-4f1d-4c3e-9a7b-2d8f6e1a3c5b","api":"%s","email":"dev@example.com","agents":["claude"]},"version":1}' \
  "$api" "$api" "$home" "$api" "$api" >"$home/state.json"
chown -R 65534:65534 "$user"
chmod -R go-rwx "$user"
printf '{"hook_event_name":"Stop","session_id":"bench-session","cwd":"%s"}' "$work" >"$work/event.json"

as_user="setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=$user PATH=/usr/bin:/bin"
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
