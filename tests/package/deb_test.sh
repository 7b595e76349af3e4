#!/usr/bin/env bash
# The Debian package: built with CPack from the build folder, unpacked into a scratch root with
# dpkg -x, and its hub run for one session with the official wire format.
#   deb_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/zelmora-deb-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/zelmora-mcp-hub_*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libcpprest libglib2.0-0 libxcb1 libxcb-ewmh2 libxcb-res0 libc6; do
  [[ "$depends" == *"$lib"* ]] || fail "no dependency on $lib"
done

dpkg -x "$deb" "$scratch/root"
for file in usr/bin/ZelmoraMCPHub usr/bin/zelmora-demo-product usr/share/doc/zelmora-mcp-hub/README.md; do
  [ -f "$scratch/root/$file" ] || fail "missing /$file"
done
for size in 16 20 24 32 40 48 64 128 256; do
  [ -f "$scratch/root/usr/share/icons/hicolor/${size}x${size}/apps/zelmora-mcp-hub.png" ] || fail "no ${size}px icon"
done
unexpected=$(cd "$scratch/root" && find . -type f | grep -v -E '^\./usr/(bin|share/icons/hicolor|share/doc/zelmora-mcp-hub)/' || true)
[ -z "$unexpected" ] || fail "files outside the expected places: $unexpected"

# One session with the installed hub, in a private home and with no desktop.
home="$scratch/home"
mkdir -p "$home/run" && chmod 700 "$home/run"
answers=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"deb-test","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"ping"}' |
  env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS=disabled: \
    ZELMORAMCPHUB_PORT=1 timeout 60 "$scratch/root/usr/bin/ZelmoraMCPHub" 2>"$scratch/stderr")
echo "$answers"
[[ "$answers" == *'"id":1'*'"serverInfo"'* ]] || fail "no initialize answer"
[[ "$answers" == *'{"id":2,"jsonrpc":"2.0","result":{}}'* ]] || fail "no ping answer"
grep -q "started from $scratch/root/usr/bin/ZelmoraMCPHub" "$scratch/stderr" || { cat "$scratch/stderr"; fail "not the installed hub"; }
echo "1 passed, 0 failed"
