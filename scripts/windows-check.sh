#!/usr/bin/env bash
# The Windows build of the hub, on Debian 12: cross-builds cpprestsdk for Windows from Debian's
# source package with the project's gcc fixes (scripts/windows/*.patch) into a prefix kept in the
# build folder, builds the one statically linked ZelmoraMCPHub.exe (platform/windows/, its icon,
# version resource and manifest; its line tables split off into ZelmoraMCPHub.exe.debug) and the
# unit tests with mingw-w64, packs what ships (the zip, the per-user MSI, the MCP bundle), and
# runs the tests under wine in a network namespace of their own: the unit tests, then end-to-end
# sessions of the .exe driven from Linux and the packages tried as a user would (tests/wine/).
# Last, it links and packs again and checks that the bytes came out the same.
#
# Environment: BUILD_DIR (default build), JOBS (parallel compile jobs, default the number of cores
# up to 6), CPPREST_PREFIX (where the Windows cpprestsdk is built and kept, default in the build
# folder).
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}
WIN_DIR=$ROOT/$BUILD_DIR/windows
TOOLCHAIN=$ROOT/scripts/windows/mingw-w64.cmake
CPPREST_VERSION=2.10.18
CPPREST_PATCH=$ROOT/scripts/windows/cpprestsdk-$CPPREST_VERSION-mingw.patch
# The prefix may live outside the build folder (CPPREST_PREFIX), to outlast a fresh clone.
CPPREST_PREFIX=${CPPREST_PREFIX:-$WIN_DIR/cpprestsdk-$CPPREST_VERSION}
CPPREST_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCPPREST_EXCLUDE_WEBSOCKETS=ON
  -DCPPREST_EXCLUDE_COMPRESSION=ON -DBUILD_TESTS=OFF -DBUILD_SAMPLES=OFF -DWERROR=OFF
  -DCPPREST_PPLX_IMPL=winpplx -DCPPREST_HTTP_LISTENER_IMPL=none)
PACKAGES=(cmake make patch xz-utils dpkg-dev libgtest-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev wine64 wine xvfb xauth python3 wixl msitools iproute2 util-linux)
DEB_SRC_LIST=/etc/apt/sources.list.d/zelmoramcphub-deb-src.sources

export WINEPREFIX=$WIN_DIR/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

step() { printf '\n--- %s\n' "$*"; }
started=$SECONDS
elapsed() { printf '(%ss)' $(( SECONDS - started )); }

is_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "windows-check: root rights are needed to run: $*" >&2
    exit 1
  fi
}

install_packages() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    is_installed "$package" || missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    step "Debian packages: all there"
    return
  fi
  step "Debian packages: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

remove_deb_src_entry() { as_root rm -f "$DEB_SRC_LIST"; }

# Debian's source package, through a deb-src entry that lives only as long as this step.
fetch_cpprest_source() {
  local into=$1
  trap remove_deb_src_entry EXIT
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$DEB_SRC_LIST" >/dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  (cd "$into" && apt-get source -q cpprest </dev/null)
  remove_deb_src_entry
  trap - EXIT
}

# The prefix is rebuilt only when the patch or the options changed since it was built.
build_cpprest() {
  local want stamp=$CPPREST_PREFIX/.built
  want=$( (cat "$CPPREST_PATCH" "$TOOLCHAIN"; echo "${CPPREST_OPTIONS[*]}") | sha256sum | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    step "cpprestsdk $CPPREST_VERSION for Windows: cached in $CPPREST_PREFIX"
    return
  fi
  step "cpprestsdk $CPPREST_VERSION for Windows: fetching Debian's source package"
  local work=$WIN_DIR/cpprestsdk-work
  rm -rf "$work" "$CPPREST_PREFIX"
  mkdir -p "$work/source"
  fetch_cpprest_source "$work/source"
  local source=$work/source/cpprest-$CPPREST_VERSION
  [ -d "$source" ] || { echo "windows-check: no $source after apt-get source" >&2; exit 1; }
  step "cpprestsdk: applying the project's gcc fixes $(elapsed)"
  patch -d "$source" -p1 --forward --quiet <"$CPPREST_PATCH"
  step "cpprestsdk: building (static) with $JOBS jobs $(elapsed)"
  cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$CPPREST_PREFIX" \
    "${CPPREST_OPTIONS[@]}" >"$work/configure.log" 2>&1 || { tail -50 "$work/configure.log" >&2; exit 1; }
  # The library's own warnings (some 500 lines with gcc) go to the log with the rest of its build,
  # kept beside the prefix; the console shows the log's end only when the build fails.
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >"$work/install.log" 2>&1
  cp "$work/build.log" "$WIN_DIR/cpprestsdk-build.log"
  echo "$want" >"$stamp"
  rm -rf "$work"
}

configure_logic() {
  cmake -S scripts/windows -B "$WIN_DIR/check" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_PREFIX_PATH="$CPPREST_PREFIX" >"$WIN_DIR/check-configure.log"
}

build_logic() {
  step "Building ZelmoraMCPHub.exe and the unit tests for Windows with $JOBS jobs $(elapsed)"
  configure_logic
  cmake --build "$WIN_DIR/check" -j "$JOBS"
}

# A virtual X display for the windows of the group and the tray (wine draws them through X11):
# the display number is the one Xvfb chose, read from the descriptor it writes it to.
start_virtual_display() {
  local number_file=$WIN_DIR/xvfb-display
  rm -f "$number_file"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$number_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$number_file" ] && break
    sleep 0.1
  done
  [ -s "$number_file" ] || { echo "windows-check: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$number_file")"
}

stop_wine_and_display() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}

run_tests_under_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    step "Wine: preparing $WINEPREFIX $(elapsed)"
    timeout 300 wine wineboot -i >/dev/null 2>&1 || true
  fi
  step "Running the unit tests under wine $(elapsed)"
  # One wine server for all the tests (a cold start costs seconds per program), ended afterwards;
  # the one the preparation of the prefix may have left running is ended first.
  wineserver -k >/dev/null 2>&1 || true
  start_virtual_display
  wineserver -p
  trap stop_wine_and_display EXIT
  # Wine's own services start with the first program of a server; a program started while they
  # start was seen to hang under ctest, so they are started first, and a test that still runs into
  # its time limit is given one more run.
  timeout 120 wineboot >/dev/null 2>&1 || true
  ctest --test-dir "$WIN_DIR/check" --output-on-failure --no-tests=error --timeout 60 --repeat after-timeout:2
}

# The time every artefact carries: the commit's, so that two builds of one commit give the same
# bytes (the linker takes the PE time stamp from it; the zip and the bundle take their entry
# times from it). Outside a git checkout, a SOURCE_DATE_EPOCH given from outside, else 0.
set_source_date() {
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)
  fi
  export SOURCE_DATE_EPOCH
}

hub_version() { sed -n 's/^project(ZelmoraMCPHub VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"; }

# The one place where the release is signed: a signing command with the certificate of Zelmora
# goes here, for the .exe before it is packed (so the zip, the MSI and the bundle hold the signed
# one) and for the MSI once it is made. There is no certificate in this build: it signs nothing.
sign_release_file() {
  : "$1"
}

# The release version of the packages, from the four-part version A.B.C.D of the files: A.B.N
# with N = C * 1000 + D (1.0.0.13 -> 1.0.13, 1.0.1.2 -> 1.0.1002). Windows Installer compares only
# three fields of a version, and the bundle's manifest wants a semantic version (three fields);
# both must carry the build number D, so that every build is later than the one before it.
# Refused where that cannot hold: D of 1000 or more, N past Windows Installer's 65535.
release_version() {
  local parts
  IFS=. read -r -a parts <<<"$1"
  local patch=$(( ${parts[2]} * 1000 + ${parts[3]} ))
  if [ "${parts[3]}" -ge 1000 ] || [ "$patch" -gt 65535 ]; then
    echo "windows-check: version $1 has no release version (build below 1000, C * 1000 + D up to 65535)" >&2
    exit 1
  fi
  echo "${parts[0]}.${parts[1]}.$patch"
}

# Where the packages point the user for help and for what happens to their data (the bundle's
# privacy_policies, the installed-apps entry's support link): the site of Zelmora's
# documentation server, the one address of Zelmora's that the README gives. TO BE CONFIRMED by
# Zelmora, with the page of its privacy policy once it names one.
MAKER_LINK=https://docs.zelmora.com/

# A GUID made from a text (the same text gives the same GUID): the MSI's product code per version.
guid_of() {
  local hex
  hex=$(printf '%s' "$1" | sha256sum | cut -c1-32)
  printf '%s-%s-5%s-8%s-%s\n' "${hex:0:8}" "${hex:8:4}" "${hex:13:3}" "${hex:17:3}" "${hex:20:12}"
}

# The per-user MSI of scripts/windows/ZelmoraMCPHub.wxs, from the files of the stage folder, of
# the release version (replacing every earlier one, refusing to replace a later one); the File
# table then gets the .exe's four-part version, which wixl does not read from the file.
make_msi() {
  local version=$1 stage=$2 output=$3 release
  release=$(release_version "$version")
  (cd "$stage" && wixl -a x64 -D Version="$release" -D SupportLink="$MAKER_LINK" \
    -D ProductCode="$(guid_of "ZelmoraMCPHub $version")" -o "$output" "$ROOT/scripts/windows/ZelmoraMCPHub.wxs") \
    >"$WIN_DIR/wixl.log" 2>&1 || { cat "$WIN_DIR/wixl.log" >&2; exit 1; }
  msibuild "$output" -q "UPDATE \`File\` SET \`Version\` = '$version' WHERE \`File\` = 'HubExe'" \
    >>"$WIN_DIR/wixl.log" 2>&1 || { cat "$WIN_DIR/wixl.log" >&2; exit 1; }
}

# The MCP bundle: manifest.json (scripts/windows/bundle/manifest.json.in), the .exe, the icon and
# the license texts, packed by the bundle tool of the npm registry (pinned in that folder's
# lockfile), its entry times the commit's.
make_bundle() {
  local version=$1 stage=$2 output=$3 tool=$ROOT/scripts/windows/bundle
  if [ ! -d "$tool/node_modules/@anthropic-ai/mcpb" ] || [ "$tool/package-lock.json" -nt "$tool/node_modules/.package-lock.json" ]; then
    (cd "$tool" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  rm -rf "$stage" && mkdir -p "$stage"
  cp "$WIN_DIR/package/ZelmoraMCPHub.exe" "$WIN_DIR/package/LICENSE.txt" "$WIN_DIR/package/THIRD-PARTY-NOTICES.txt" "$stage/"
  cp "$ROOT/icons/bundle-icon-512.png" "$stage/icon.png"
  sed -e "s/@HUB_RELEASE_VERSION@/$(release_version "$version")/" -e "s|@MAKER_LINK@|$MAKER_LINK|" \
    "$tool/manifest.json.in" >"$stage/manifest.json"
  chmod 0644 "$stage"/*.txt "$stage/icon.png" "$stage/manifest.json"
  chmod 0755 "$stage/ZelmoraMCPHub.exe"
  TZ=UTC node --import "$tool/fixed-time.mjs" "$tool/node_modules/@anthropic-ai/mcpb/dist/cli/cli.js" \
    pack "$stage" "$output" >"$WIN_DIR/mcpb-pack.log" 2>&1 || { cat "$WIN_DIR/mcpb-pack.log" >&2; exit 1; }
}

# What ships for Windows users, from the .exe of the build:
# - the zip: the .exe, a short README (where to put it, how to register it with the AI clients),
#   LICENSE.txt and THIRD-PARTY-NOTICES.txt, the texts' lines ending in CR LF for Notepad;
# - the per-user MSI, with the same files;
# - the MCP bundle, ZelmoraMCPHub-<version>.mcpb.
# ZelmoraMCPHub.exe.debug, the line tables of that .exe, stays beside them and ships in none.
make_packages() {
  local version stage=$WIN_DIR/package
  version=$(hub_version)
  HUB_ZIP=$WIN_DIR/ZelmoraMCPHub-$version-windows-x64.zip
  HUB_MSI=$WIN_DIR/ZelmoraMCPHub-$version-windows-x64.msi
  HUB_BUNDLE=$WIN_DIR/ZelmoraMCPHub-$version.mcpb
  export HUB_ZIP HUB_MSI HUB_BUNDLE
  step "Packing the zip, the MSI and the MCP bundle of $version $(elapsed)"
  rm -rf "$stage" "$HUB_ZIP" "$HUB_MSI" "$HUB_BUNDLE"
  mkdir -p "$stage"
  cp "$WIN_DIR/check/ZelmoraMCPHub.exe" "$stage/"
  sign_release_file "$stage/ZelmoraMCPHub.exe"
  for text in scripts/windows/README.txt LICENSE.txt scripts/windows/THIRD-PARTY-NOTICES.txt; do
    sed 's/$/\r/' "$text" >"$stage/$(basename "$text")"
  done
  python3 scripts/windows/make_zip.py "$HUB_ZIP" "$SOURCE_DATE_EPOCH" "$stage/ZelmoraMCPHub.exe" \
    "$stage/README.txt" "$stage/LICENSE.txt" "$stage/THIRD-PARTY-NOTICES.txt"
  cp icons/ZelmoraMCPHub.ico "$stage/"
  make_msi "$version" "$stage" "$HUB_MSI"
  sign_release_file "$HUB_MSI"
  make_bundle "$version" "$WIN_DIR/bundle" "$HUB_BUNDLE"
  # The sums published beside the three downloads (sha256sum -c SHA256SUMS; on Windows,
  # Get-FileHash <file> in PowerShell shows the same upper-case hex).
  (cd "$WIN_DIR" && sha256sum "${HUB_ZIP##*/}" "${HUB_MSI##*/}" "${HUB_BUNDLE##*/}") >"$WIN_DIR/SHA256SUMS"
  # The end-to-end tests run the .exe as the zip holds it.
  rm -rf "$stage/unpacked"
  mkdir -p "$stage/unpacked"
  (cd "$stage/unpacked" && cmake -E tar xf "$HUB_ZIP")
  [ "$(cd "$stage/unpacked" && ls | tr '\n' ' ')" = "LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt ZelmoraMCPHub.exe " ] ||
    { echo "windows-check: the zip does not hold exactly the .exe and its three texts" >&2; exit 1; }
}

# A later version's MSI of the same files, for the test that upgrades in place (never shipped).
make_upgrade_msi() {
  local version parts
  IFS=. read -r -a parts <<<"$(hub_version)"
  version="${parts[0]}.${parts[1]}.${parts[2]}.$(( ${parts[3]} + 1 ))"
  export HUB_LATER_MSI=$WIN_DIR/check/ZelmoraMCPHub-$version-upgrade-test.msi
  make_msi "$version" "$WIN_DIR/package" "$HUB_LATER_MSI"
}

# Every file and folder name in the line tables of a Windows file (names of the compile units,
# their working folders, the line tables' folder and file lists), one a line.
debug_file_names() {
  x86_64-w64-mingw32-objdump --dwarf=info,rawline "$1" 2>/dev/null |
    grep -oE '(DW_AT_(name|comp_dir) *: \((indirect )?(line )?string(, offset: 0x[0-9a-f]+)?\)|\(indirect (line )?string, offset: 0x[0-9a-f]+\)): .*' |
    sed 's/^[^)]*): //' | sort -u
}

# The line tables name the sources as the repository does, never relative to a build folder (the
# form in which the compiler cache hands them over), and a builder without the cache makes the
# same .exe and .debug as one with it: the .exe is built once more, in a folder of its own, with
# the compiler called directly.
check_builds_without_the_cache() {
  step "Reproducible: the names in the line tables $(elapsed)"
  local relative
  relative=$(debug_file_names "$WIN_DIR/check/ZelmoraMCPHub.exe.debug" | grep '^\.\./' || true)
  [ -z "$relative" ] ||
    { echo "windows-check: names in ZelmoraMCPHub.exe.debug relative to the build folder:" >&2; echo "$relative" | head >&2; exit 1; }
  step "Reproducible: building ZelmoraMCPHub.exe again without the compiler cache $(elapsed)"
  local plain=$WIN_DIR/check-without-cache
  env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER cmake -S scripts/windows -B "$plain" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_PREFIX_PATH="$CPPREST_PREFIX" >"$WIN_DIR/without-cache.log"
  cmake --build "$plain" -j "$JOBS" --target ZelmoraMCPHub >>"$WIN_DIR/without-cache.log" 2>&1 ||
    { tail -30 "$WIN_DIR/without-cache.log" >&2; exit 1; }
  for file in ZelmoraMCPHub.exe ZelmoraMCPHub.exe.debug; do
    cmp -s "$WIN_DIR/check/$file" "$plain/$file" ||
      { echo "windows-check: $file built without the compiler cache differs from the one built with it" >&2; exit 1; }
  done
}

# Two builds of one commit are byte-identical: the .exe is linked again from the same objects, its
# debug file split off again, and everything packed again, minutes after the first time; each
# file must come out as it did. The MSI is left out: Windows Installer wants a new package code
# for every package built, and wixl makes one.
check_reproducible() {
  step "Reproducible: configuring, linking and packing again $(elapsed)"
  # A configure that changes nothing writes no header and relinks nothing.
  local relinked
  configure_logic
  relinked=$(cmake --build "$WIN_DIR/check" -j "$JOBS" | grep -c "Linking" || true)
  [ "$relinked" -eq 0 ] || { echo "windows-check: configuring again relinked $relinked programs" >&2; exit 1; }
  local first=$WIN_DIR/first-build.sha256
  (cd "$WIN_DIR" && sha256sum check/ZelmoraMCPHub.exe check/ZelmoraMCPHub.exe.debug "${HUB_ZIP#"$WIN_DIR"/}" \
    "${HUB_BUNDLE#"$WIN_DIR"/}") >"$first"
  rm -f "$WIN_DIR/check/ZelmoraMCPHub.exe"
  cmake --build "$WIN_DIR/check" --target ZelmoraMCPHub >"$WIN_DIR/relink.log" 2>&1 || { cat "$WIN_DIR/relink.log" >&2; exit 1; }
  make_packages >/dev/null
  (cd "$WIN_DIR" && sha256sum --quiet -c "$first") ||
    { echo "windows-check: a second build of the same commit differs (see above)" >&2; exit 1; }
  check_builds_without_the_cache
}

# The .exe started by a Linux test driver with pipes (tests/wine/), as AI clients start it, against
# the Linux demo product; the driver is a program of the Linux build (scripts/setup.sh makes it).
build_end_to_end_tests() {
  step "Building the Linux driver of the end-to-end tests under wine $(elapsed)"
  if [ ! -f "$ROOT/$BUILD_DIR/CMakeCache.txt" ]; then
    echo "windows-check: the Linux build in $BUILD_DIR is missing: run scripts/setup.sh first" >&2
    exit 1
  fi
  cmake --build "$ROOT/$BUILD_DIR" -j "$JOBS" --target hub_wine_tests >"$WIN_DIR/wine-tests-build.log" ||
    { tail -30 "$WIN_DIR/wine-tests-build.log" >&2; exit 1; }
}

run_end_to_end_tests_under_wine() {
  step "End-to-end tests of ZelmoraMCPHub.exe under wine $(elapsed)"
  HUB_VERSION=$(hub_version) HUB_LINK_MAP=$WIN_DIR/check/ZelmoraMCPHub.exe.map \
    HUB_WINDOWS_EXE=$WIN_DIR/package/unpacked/ZelmoraMCPHub.exe TRAY_COMMAND_EXE=$WIN_DIR/check/tray_command.exe \
    HUB_BUNDLE_TOOL=$ROOT/scripts/windows/bundle/node_modules/@anthropic-ai/mcpb/dist/cli/cli.js \
    timeout 900 "$ROOT/$BUILD_DIR/tests/hub_wine_tests"
}

run_tests() {
  run_tests_under_wine
  run_end_to_end_tests_under_wine
  stop_wine_and_display
  trap - EXIT
}

# The tests run in a network namespace of their own, with only a loopback interface: wine builds
# its TCP tables from /proc/net/tcp, which on a busy machine lists tens of thousands of sockets
# of other work in TIME_WAIT, and the tests would measure the machine rather than the hub. Wine's
# server, its services and the virtual display start inside too, so every program of a test sees
# the same sockets. Without the rights for a namespace, the tests run beside the host's sockets.
run_tests_in_own_network() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    step "Tests in a network namespace of their own (loopback only) $(elapsed)"
    WINDOWS_CHECK_ELAPSED=$(( SECONDS - started )) unshare --net -- "$ROOT/scripts/windows-check.sh" --tests-in-own-network
  else
    step "No network namespace of its own (needs root and unshare): the tests share the host's sockets"
    run_tests
  fi
}

if [ "${1:-}" = "--tests-in-own-network" ]; then
  # Inside the namespace made above: the build is done, only the tests run.
  started=$(( SECONDS - ${WINDOWS_CHECK_ELAPSED:-0} ))
  ip link set lo up
  step "Inside: $(( $(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | wc -l) - 2 )) TCP sockets in the tables wine reads"
  run_tests
  exit 0
fi

mkdir -p "$WIN_DIR"
install_packages
set_source_date
. scripts/compiler-cache.sh
use_compiler_cache
build_cpprest
build_logic
make_packages
make_upgrade_msi
build_end_to_end_tests
run_tests_in_own_network
check_reproducible
(cd "$WIN_DIR" && sha256sum --quiet -c SHA256SUMS) || { echo "windows-check: SHA256SUMS does not match the packages" >&2; exit 1; }
step "Windows check passed $(elapsed)"
