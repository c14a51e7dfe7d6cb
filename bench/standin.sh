# Sourced by the benchmark scripts that run against velmor-standin (a
# separate process, so that its work is not counted as ours). Needs build
# (the build tree) and work (a scratch directory) set by the caller, whose
# exit trap calls stop_standin.
standin_pid=

# Starts the stand-in and sets api to the URL it prints on its first line.
start_standin() {
  : >"$work/standin.out"
  "$build/tests/standin/velmor-standin" >"$work/standin.out" &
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

# Writes the stand-in's ready login for the default profile into a new
# configuration directory's config.json (the directory must exist).
standin_login() {
  python3 - "$api" "$1/config.json" <<'PY'
import json, os, sys
api, path = sys.argv[1], sys.argv[2]
key = f"auth:v2:{len(api.encode())}:{api}:default"
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, json.dumps({"auths": {key: {"token": "standin-default-token"}}}).encode())
os.close(fd)
PY
}
