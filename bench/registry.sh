#!/usr/bin/env bash
# Push and pull of one package with a 256 MiB random layer against a loopback
# docker-registry, our client (velmor-registry-bench, a driver over
# PushSources and Resolve + PullSources) next to skopeo, each to a fresh
# repository. Prints the times, our/skopeo ratios and both peak memories.
# Target: push and pull each at most 1.1x skopeo.
# Usage: bench/registry.sh [--quick] [build-dir] [layer MiB] [rounds]
# --quick: a 64 MiB layer and one round, unless given.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
build=${1:-build}
mib=${2:-$([ "$quick" = 1 ] && echo 64 || echo 256)}
rounds=${3:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
ninja -C "$build" velmor-registry-bench >/dev/null
driver=$(cd "$build" && pwd)/bench/velmor-registry-bench
work=$(mktemp -d)
cleanup() { stop_registry; rm -rf "$work"; }
trap cleanup EXIT
# A fresh registry for every round: skopeo, run as root, keeps a
# system-wide cache of where it saw each blob and would mount the layer
# from an earlier repository of the same registry instead of uploading it.
. bench/loopback_registry.sh

# One package as an OCI layout: a gzip member of stored blocks over random
# bytes (so that skopeo keeps the layer as it is) and a small config.
python3 - "$work/layout" "$mib" <<'EOF'
import hashlib, json, os, sys, zlib
root, mib = sys.argv[1], int(sys.argv[2])
os.makedirs(root + "/blobs/sha256")
def put(data):
    d = hashlib.sha256(data).hexdigest()
    with open(f"{root}/blobs/sha256/{d}", "wb") as f:
        f.write(data)
    return "sha256:" + d, len(data)
tmp = root + "/layer.tmp"
h, size = hashlib.sha256(), 0
z = zlib.compressobj(0, zlib.DEFLATED, 31)
# The layer limit is 256 MiB with the gzip framing counted: leave 64 KiB.
left = (mib << 20) - (64 << 10)
with open(tmp, "wb") as f:
    while left > 0:
        n = min(left, 1 << 20)
        left -= n
        out = z.compress(os.urandom(n))
        h.update(out); f.write(out); size += len(out)
    out = z.flush()
    h.update(out); f.write(out); size += len(out)
layer = "sha256:" + h.hexdigest()
os.rename(tmp, f"{root}/blobs/sha256/{h.hexdigest()}")
config, csize = put(json.dumps({"name": "bench/registry", "version": "1.0.0"}).encode())
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "artifactType": "application/vnd.ferrowick.ziruvovod.manifest.v1+json",
    "config": {"mediaType": "application/vnd.ferrowick.ziruvovod.config.v1+json", "digest": config, "size": csize},
    "layers": [{"mediaType": "application/vnd.ferrowick.ziruvovod.layer.v1.tar+gzip", "digest": layer, "size": size}]},
    separators=(",", ":")).encode()
mdigest, msize = put(manifest)
with open(root + "/index.json", "w") as f:
    json.dump({"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
        "digest": mdigest, "size": msize, "annotations": {"org.opencontainers.image.ref.name": "v1"}}]}, f)
with open(root + "/oci-layout", "w") as f:
    f.write('{"imageLayoutVersion":"1.0.0"}')
EOF

# time=<seconds> rss=<KiB> of one command, its output kept in $work/last.out.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  read -r secs rss <"$work/time.out"
  echo "$secs $rss"
}
# skopeo with a fresh home (no login, no configuration) each time.
cat >"$work/skopeo-fresh" <<EOF
#!/bin/sh
home=\$(mktemp -d "$work/home.XXXXXX")
exec env -i PATH=/usr/bin:/bin HOME="\$home" skopeo --insecure-policy "\$@"
EOF
chmod +x "$work/skopeo-fresh"

: >"$work/push.ours"; : >"$work/push.skopeo"; : >"$work/pull.ours"; : >"$work/pull.skopeo"
want=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' "$work/layout/index.json")
for r in $(seq "$rounds"); do
  start_registry
  # Who pushes first alternates: the second push finds the layer in the
  # registry's storage (though not in its repository).
  push_ours() { measure env TMPDIR="$work/tmp" "$driver" push "$work/layout" v1 "$host/bench/ours:v1" >>"$work/push.ours"; }
  push_skopeo() { measure "$work/skopeo-fresh" copy --dest-tls-verify=false "oci:$work/layout:v1" "docker://$host/bench/skopeo:v1" >>"$work/push.skopeo"; }
  if ((r % 2)); then push_skopeo; push_ours; else push_ours; push_skopeo; fi
  measure env TMPDIR="$work/tmp" "$driver" pull "$host/bench/skopeo:v1" >>"$work/pull.ours"
  rm -rf "$work/out-skopeo"
  measure "$work/skopeo-fresh" copy --src-tls-verify=false "docker://$host/bench/ours:v1" "oci:$work/out-skopeo:v1" >>"$work/pull.skopeo"
  # What we pushed reads back as the layout's manifest.
  got=$("$work/skopeo-fresh" inspect --raw --tls-verify=false "docker://$host/bench/ours:v1" | sha256sum | cut -d' ' -f1)
  [ "sha256:$got" = "$want" ] || { echo "pushed manifest differs: sha256:$got, want $want" >&2; exit 1; }
  stop_registry
done

# The fastest round's time, the largest round's peak.
report() {
  local what=$1 ot st orss srss
  ot=$(cut -d' ' -f1 "$work/$what.ours" | sort -n | head -1)
  st=$(cut -d' ' -f1 "$work/$what.skopeo" | sort -n | head -1)
  orss=$(cut -d' ' -f2 "$work/$what.ours" | sort -n | tail -1)
  srss=$(cut -d' ' -f2 "$work/$what.skopeo" | sort -n | tail -1)
  printf '%-5s %4d MiB  velmor %6.2fs %6d KiB peak   skopeo %6.2fs %6d KiB peak   ratio %.2f\n' \
    "$what" "$mib" "$ot" "$orss" "$st" "$srss" "$(echo "$ot / $st" | bc -l)"
  printf 'ROW\tregistry: %s %d MiB / skopeo\t%.2fs\t%.2fs\t%.2f\t<=1.1\n' \
    "$what" "$mib" "$ot" "$st" "$(echo "$ot / $st" | bc -l)" >>"$work/rows"
}
echo "best of $rounds rounds, loopback docker-registry, a fresh one per round"
: >"$work/rows"
report push
report pull
cat "$work/rows"
