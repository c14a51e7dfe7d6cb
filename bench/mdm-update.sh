#!/usr/bin/env bash
# The managed runtime updater on a 64 MiB package from velmor-standin:
#   update    one update (channel feed, checksum manifest, package streamed
#             to disk and hashed on the way, signature fetched and
#             verified, the runtime extracted, both runtimes asked their
#             version, the swap) against what it cannot do without:
#             `curl -o` of the same package, `sha256sum` of it and one
#             `openssl pkeyutl -verify` of its signature. At most 1.2x.
#   memory    the update's peak resident set: the package never sits in
#             memory, so under 16 MiB.
# Needs root: the updater trusts only root-owned paths.
# Usage: bench/mdm-update.sh [--quick] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/quick_args.sh
build=${args[0]:-build}
runs=10
[ "$quick" = 1 ] && runs=4
command -v hyperfine >/dev/null || { echo "hyperfine is missing: scripts/install-deps" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench/mdm-update.sh needs root (the updater trusts root-owned paths only)" >&2; exit 1; }
ninja -C "$build" velmor-standin velmor-mdm-update-bench >/dev/null
build=$(cd "$build" && pwd)
driver=$build/velmor-mdm-update-bench
work=$(mktemp -d)
chmod 0755 "$work"
standin_pid=
trap '[ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

version=2026.11.21.1
rt=$work/Library/VelmorMDM
sysroot=$work/root
mkdir -p -m 0755 "$work/Library" "$rt" "$rt/incoming" "$sysroot" "$sysroot/etc" "$sysroot/etc/velmor-mdm"
printf '{"UpdateChannel":"stable"}' >"$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"
chmod 0644 "$sysroot/etc/velmor-mdm/com.brastwick.velmor.mdm.json"
printf '#!/bin/sh\nprintf %s\n' "'{\"version\":\"2026.11.20.1\"}\n'" >"$rt/bootstrap-velmor"
chmod 0755 "$rt/bootstrap-velmor"

# The package: a runtime script followed by incompressible bytes, so that
# the gzip tar is about 64 MiB.
mkdir "$work/pkg"
{
  printf '#!/bin/sh\nprintf %s\nexit 0\n' "'{\"version\":\"$version\"}\n'"
  head -c $((63 * 1024 * 1024)) /dev/urandom
} >"$work/pkg/velmor"
chmod 0755 "$work/pkg/velmor"
tar -C "$work/pkg" -cf - velmor | gzip -1 -n >"$work/package.tar.gz"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
printf 'ed25519:%s\n' "$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)" >"$rt/installer-identity"
chmod 0644 "$rt/installer-identity"
sha=$(sha256sum "$work/package.tar.gz" | cut -d' ' -f1)
printf 'velmor-mdm-package-v1\n%s\n%s\n' "$version" "$sha" >"$work/message"
openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$work/message" -out "$work/signature.bin"
base64 -w0 "$work/signature.bin" >"$work/signature.b64"

"$build/tests/standin/velmor-standin" --mdm-package "$version" "$work/package.tar.gz" "$work/signature.b64" \
  >"$work/standin.out" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/standin.out" ] && break; sleep 0.1; done
api=$(head -1 "$work/standin.out")
downloads=${api%/api}/cli
url=$downloads/releases/$version/Velmor-MDM-$version.pkg

# Once for correctness, once for memory.
rm -f "$rt/velmor"
"$driver" "$rt" "$sysroot" "$downloads" | grep -qx "Installed managed Velmor $version from the stable channel." ||
  { echo "the update did not install the package" >&2; exit 1; }
rm -f "$rt/velmor"
peak_kib=$(/usr/bin/time -f %M "$driver" "$rt" "$sysroot" "$downloads" 2>&1 >/dev/null | tail -1)

hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/update.json" \
  --prepare "rm -f $rt/velmor" \
  "$driver $rt $sysroot $downloads" \
  "sh -c 'curl -sf -o $work/fetched $url && sha256sum $work/fetched >/dev/null && openssl pkeyutl -verify -rawin -pubin -inkey $work/pub.pem -in $work/message -sigfile $work/signature.bin >/dev/null'" \
  >/dev/null
python3 - "$work/update.json" "$peak_kib" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, ref = r[0]["median"] * 1000, r[1]["median"] * 1000
peak = int(sys.argv[2]) / 1024
print(f"mdm update, 64 MiB package:                        {ours:8.1f} ms (median)")
print(f"curl -o + sha256sum + openssl pkeyutl -verify:     {ref:8.1f} ms (median)")
print(f"peak memory of the update:                         {peak:8.1f} MiB")
print(f"ROW\tmdm update 64 MiB package / curl + sha256sum + pkeyutl -verify\t{ours:.1f}ms\t{ref:.1f}ms\t{ours / ref:.2f}\t<=1.2")
print(f"ROW\tmdm update 64 MiB package, peak memory / 16 MiB\t{peak:.1f}MiB\t16.0MiB\t{peak / 16:.2f}\t<=1.0")
PY
