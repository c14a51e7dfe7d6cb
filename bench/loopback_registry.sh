# Sourced by the benchmark scripts: a docker-registry as the tests start
# it, anonymous, on loopback with a free port, its storage under $work.
# start_registry sets host ("127.0.0.1:PORT") and reg_pid; stop_registry
# ends it. The caller's EXIT trap should call stop_registry too.
reg_pid=
start_registry() {
  rm -rf "$work/storage"
  mkdir -p "$work/storage" "$work/home" "$work/tmp"
  cat >"$work/config.yml" <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: "$work/storage"
  delete:
    enabled: true
  maintenance:
    uploadpurging:
      enabled: false
http:
  addr: "127.0.0.1:0"
  secret: "bench-$(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
EOF
  env -i PATH=/usr/bin:/bin HOME="$work/home" docker-registry serve "$work/config.yml" >"$work/registry.log" 2>&1 &
  reg_pid=$!
  host=
  for _ in $(seq 200); do
    host=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$work/registry.log" | head -1 | sed 's/listening on //') || true
    [ -n "$host" ] && break
    sleep 0.05
  done
  [ -n "$host" ] || { cat "$work/registry.log" >&2; exit 1; }
  python3 - "$host" <<'EOF'
import sys, time, urllib.request
for _ in range(200):
    try:
        urllib.request.urlopen(f"http://{sys.argv[1]}/v2/", timeout=5).read()
        break
    except Exception:
        time.sleep(0.05)
EOF
}
stop_registry() {
  if [ -n "$reg_pid" ]; then
    kill "$reg_pid" 2>/dev/null || true
    wait "$reg_pid" 2>/dev/null || true
  fi
  reg_pid=
}
