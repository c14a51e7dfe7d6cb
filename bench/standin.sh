# Sourced by the benchmark scripts that run against velmor-standin (a
# separate process, so that its work is not counted as ours). Needs build
# (the build tree) and work (a scratch directory) set by the caller, whose
# exit trap calls stop_standin.
standin_pid=

# Starts the stand-in, with the options given, and sets api to the URL it
# prints on its first line.
start_standin() {
  : >"$work/standin.out"
  "$build/tests/standin/velmor-standin" "$@" >"$work/standin.out" &
  standin_pid=$!
  for _ in $(seq 100); do [ -s "$work/standin.out" ] && break; sleep 0.1; done
  api=$(head -1 "$work/standin.out")
}

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}

# Logs the default profile of the configuration directory $1 in to the
# stand-in with `velmor login` run by the program $2 (the stand-in approves
# at once), so that the benchmarks run with the credential users have.
standin_login() {
  VELMOR_CONFIG_DIR=$1 "$2" --api-url "$api" login </dev/null >/dev/null
}

# Prints the token the login into the configuration directory $1 stored for
# the default profile.
standin_token() {
  python3 - "$api" "$1/config.json" <<'PY'
import json, sys
api, path = sys.argv[1], sys.argv[2]
auths = json.load(open(path))["auths"]
key = f"auth:v2:{len(api.encode())}:{api}:default"
print(auths[key]["token"])
PY
}
