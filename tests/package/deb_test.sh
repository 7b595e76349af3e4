#!/usr/bin/env bash
# The Debian package as the README makes it (cpack -G DEB in the build folder): its control fields,
# its exact file list, stripped programs, the manual page, changelog and copyright, the README's
# pictures beside it, lintian's verdict, and the installed programs run from a scratch root (dpkg -x):
# a session over a pipe, a session of the official SDK client with the installed demo product, and
# the hub started by hand.
#   deb_test.sh <build folder> [hardened|unhardened]
set -euo pipefail
build=$(cd "$1" && pwd)
# hardened (the default) or unhardened: whether the build carries Debian's hardening.
hardening_expected=${2:-hardened}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/zelmora-deb-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
stop() { echo "FAIL: $*"; exit 1; }
check() {  # check <what> <command...>: one line per check, the run goes on after a failure
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || stop "no project version in $build/CMakeCache.txt"

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; stop "cpack"; }
mapfile -t debs < <(cd "$scratch/out" && ls ./*.deb)
[ "${debs[*]}" = "./zelmora-mcp-hub_${version}_amd64.deb" ] || stop "cpack made ${debs[*]:-nothing}, not zelmora-mcp-hub_${version}_amd64.deb"
deb=$scratch/out/zelmora-mcp-hub_${version}_amd64.deb
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# ---- control fields ----------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
depends=$(field Depends)
for lib in libcpprest libglib2.0-0 libxcb1 libxcb-ewmh2 libxcb-res0 libc6; do
  [[ "$depends" == *"$lib"* ]] || fail "no dependency on $lib: $depends"
done
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), not $version"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer without an address: $(field Maintainer)"
long_lines=$(field Description | awk 'length > 80' || true)
[ -z "$long_lines" ] || fail "description lines over 80 characters: $long_lines"

# ---- the file list -----------------------------------------------------------------------------
dpkg -x "$deb" "$scratch/root"
root=$scratch/root
doc=usr/share/doc/zelmora-mcp-hub
# The pictures the README shows, installed beside it so that its links resolve.
mapfile -t pictures < <(grep -o '](pictures/[^)]*)' "$source_dir/README.md" | sed 's/^](//; s/)$//' | sort -u)
[ ${#pictures[@]} -gt 0 ] || fail "the README links no picture: the link check below checks nothing"
{
  printf '%s\n' usr/bin/ZelmoraMCPHub usr/lib/zelmora-mcp-hub/zelmora-demo-product \
    usr/share/man/man1/ZelmoraMCPHub.1.gz \
    "$doc/README.md" "$doc/copyright" "$doc/changelog.gz"
  for picture in "${pictures[@]}"; do echo "$doc/$picture"; done
  for size in 16 20 24 32 40 48 64 128 256; do echo "usr/share/icons/hicolor/${size}x${size}/apps/zelmora-mcp-hub.png"; done
} | sort >"$scratch/expected"
(cd "$root" && find . -type f -printf '%P\n' | sort) >"$scratch/files"
diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff" && echo "ok: the file list" ||
  { cat "$scratch/files.diff"; fail "the file list (- expected, + in the package)"; }

# Every relative link of the installed README names a file of the package.
while read -r link; do
  [ -e "$root/$doc/$link" ] || fail "the installed README links $link, which is not beside it"
done < <(grep -o '](\([^):#]*\))' "$root/$doc/README.md" | sed 's/^](//; s/)$//' | sort -u)

# ---- stripped programs -------------------------------------------------------------------------
# No symbol table and no debug sections: what strip leaves of an ELF file.
is_stripped() {
  # The section list is read whole first: grep -q leaving a pipe early would end readelf with
  # SIGPIPE, which pipefail takes for a failure, and an unstripped program for a stripped one.
  local sections
  sections=$(readelf -SW "$1") || return 1
  ! grep -q -E ' \.(symtab|debug_[a-z_]+|zdebug_[a-z_]+) ' <<<"$sections"
}
# The check must see the symbols that the build folder's own program still carries.
is_stripped "$build/ZelmoraMCPHub" && fail "the stripped check takes the build's unstripped program for stripped"
for program in usr/bin/ZelmoraMCPHub usr/lib/zelmora-mcp-hub/zelmora-demo-product; do
  check "$program is stripped" is_stripped "$root/$program"
done

# ---- manual page, changelog, copyright ---------------------------------------------------------
man_gz=$root/usr/share/man/man1/ZelmoraMCPHub.1.gz
gzip -t "$man_gz" && gzip -t "$root/$doc/changelog.gz" || fail "the manual page or the changelog is no gzip file"
# roff text as a reader sees it: \- is a hyphen, \e a backslash.
zcat "$man_gz" | sed 's/\\-/-/g; s/\\e/\\/g' >"$scratch/man.txt"
grep -q "^\.TH ZELMORAMCPHUB 1 .*\"Zelmora MCP hub $version\"" "$scratch/man.txt" || fail "the manual page's title is not ZELMORAMCPHUB(1) of version $version"
for section in NAME SYNOPSIS DESCRIPTION 'REGISTERING THE HUB WITH AN AI CLIENT' 'STARTED BY HAND' ENVIRONMENT FILES; do
  grep -q "^\.SH $section\$" "$scratch/man.txt" || fail "the manual page has no section $section"
done
grep -q '^ZelmoraMCPHub - ' "$scratch/man.txt" || fail "the manual page's NAME line is not 'ZelmoraMCPHub - ...'"
for text in ZELMORAMCPHUB_GROUP ZELMORAMCPHUB_PORT ZELMORAMCPHUB_DOCS_URL settings.json ZelmoraMCPHubTrace.log \
  ZelmoraMCPHub.catalog.json AIListenerPort 'The command line is ignored'; do
  grep -q -F "$text" "$scratch/man.txt" || fail "the manual page does not mention $text"
done
# Each client's registration command, as the README gives it, is in the manual page too.
mapfile -t registrations < <(grep -E '^((claude|codex) mcp (add|remove)|code --add-mcp) ' "$source_dir/README.md" | sort -u)
[ ${#registrations[@]} -ge 2 ] || fail "no registration commands found in the README"
for line in "${registrations[@]}"; do
  grep -q -x -F "$line" "$scratch/man.txt" || fail "the manual page lacks the README's line: $line"
done
for client in Cursor 'VS Code' Goose 'Claude Desktop'; do
  grep -q "^$client" "$scratch/man.txt" || fail "the manual page has no entry for $client"
done
changelog_top=$(zcat "$root/$doc/changelog.gz" | head -1)
[ "$changelog_top" = "zelmora-mcp-hub ($version) unstable; urgency=medium" ] || fail "the changelog starts with: $changelog_top"
head -1 "$root/$doc/copyright" | grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"

# ---- lintian -----------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  # As root lintian says it would rather not be: that line is no finding.
  lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 && lintian_status=0 || lintian_status=$?
  findings=$(grep -v -x 'running with root privileges is not recommended!' "$scratch/lintian.log" || true)
  [ "$lintian_status" -eq 0 ] && [ -z "$findings" ] && echo "ok: lintian" ||
    fail "lintian (status $lintian_status): $findings"
  # The programs are built as Debian builds its own (bind now, fortified functions, relro, PIE):
  # lintian tells the missing ones among its informational, pedantic tags.
  if [ "$hardening_expected" = hardened ]; then
    lintian --pedantic --display-info "$deb" >"$scratch/lintian-pedantic.log" 2>&1 || true
    hardening=$(grep -E ' hardening-' "$scratch/lintian-pedantic.log" || true)
    [ -z "$hardening" ] && echo "ok: lintian --pedantic names no missing hardening" || fail "hardening: $hardening"
  else
    echo "ok: hardening not asked of a sanitizer or Debug build"
  fi
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

# ---- the installed hub, from the scratch root --------------------------------------------------
hub=$root/usr/bin/ZelmoraMCPHub
home=$scratch/home
mkdir -p "$home/run" && chmod 700 "$home/run"
# A private home and no desktop; port 1 (only root may listen there, and no product does) and an
# unreachable documentation server keep the session on this machine.
run_hub() {
  env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS=disabled: \
    ZELMORAMCPHUB_PORT=1 ZELMORAMCPHUB_DOCS_URL=http://127.0.0.1:1/mcp/ timeout 60 "$hub" "$@"
}

# One session over a pipe.
answers=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"deb-test","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"ping"}' | run_hub 2>"$scratch/stderr") || fail "the pipe session's hub ended with status $?"
[[ "$answers" == *'"id":1'*"\"serverInfo\":{\"name\":\"ZelmoraMCPHub\""*"\"version\":\"$version\""* ]] || fail "no initialize answer: $answers"
[[ "$answers" == *'{"id":2,"jsonrpc":"2.0","result":{}}'* ]] || fail "no ping answer: $answers"
grep -q "started from $hub" "$scratch/stderr" || { cat "$scratch/stderr"; fail "the pipe session was not served by the installed hub"; }
echo "ok: a session over a pipe"

# Started by hand (standard input not a pipe nor a file), with or without arguments, which are
# ignored: the explanation on standard error, nothing on standard output, exit code 0.
for arguments in "" "--help" "--version -v"; do
  # shellcheck disable=SC2086
  out=$(run_hub $arguments </dev/null 2>"$scratch/by-hand.err") && status=0 || status=$?
  [ "$status" -eq 0 ] && [ -z "$out" ] &&
    grep -q -F "claude mcp add --scope user mcp-zelmora-hub -- \"$hub\"" "$scratch/by-hand.err" &&
    echo "ok: started by hand with arguments '$arguments'" ||
    { cat "$scratch/by-hand.err"; fail "started by hand with arguments '$arguments': status $status, output '$out'"; }
done

# A session of the official SDK client (the demo session), with the installed demo product.
demo_script=$source_dir/tools/demo/demo-session.mjs
if command -v node >/dev/null && [ -d "$source_dir/tools/demo/node_modules" ]; then
  HUB_BINARY=$hub TOOLS_DIR=$root/usr/lib/zelmora-mcp-hub timeout 120 node "$demo_script" </dev/null \
    >"$scratch/demo.out" 2>&1 && status=0 || status=$?
  demo_ok=true
  for text in "server:           ZelmoraMCPHub $version" "=== tools/call mirrow_" "started from $hub" \
    "the hub ended: exit code 0" "demo session finished"; do
    grep -q -F "$text" "$scratch/demo.out" || { demo_ok=false; echo "the SDK session's output lacks: $text"; }
  done
  [ "$status" -eq 0 ] && $demo_ok && echo "ok: a session of the SDK client with the installed demo product" ||
    { cat "$scratch/demo.out"; fail "the SDK client's session with the installed programs (status $status)"; }
else
  fail "node or tools/demo/node_modules is missing (scripts/setup.sh installs them): no SDK session"
fi

[ "$failures" -eq 0 ] || stop "$failures check(s) failed"
echo "all checks passed"
