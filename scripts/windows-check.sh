#!/usr/bin/env bash
# The Windows build of the hub, on Debian 12: cross-builds cpprestsdk for Windows from Debian's
# source package with the project's gcc fixes (scripts/windows/*.patch) into a prefix kept in the
# build folder, builds the one statically linked ZelmoraMCPHub.exe (platform/windows/, its icon
# and version resource) and the unit tests with mingw-w64, and runs the tests under wine: the unit
# tests, then end-to-end sessions of the .exe driven from Linux (tests/wine/).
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
  mingw-w64-x86-64-dev wine64 wine xvfb xauth)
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
    "${CPPREST_OPTIONS[@]}" >"$work/configure.log"
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" || { tail -50 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >"$work/install.log"
  echo "$want" >"$stamp"
  rm -rf "$work"
}

build_logic() {
  step "Building ZelmoraMCPHub.exe and the unit tests for Windows with $JOBS jobs $(elapsed)"
  cmake -S scripts/windows -B "$WIN_DIR/check" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_PREFIX_PATH="$CPPREST_PREFIX" >"$WIN_DIR/check-configure.log"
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

# The zip for Windows users: the .exe and a short README (where to put it, how to register it
# with the AI clients), its lines ending in CR LF for Notepad.
make_zip() {
  local version stage=$WIN_DIR/package
  version=$(sed -n 's/^project(ZelmoraMCPHub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  HUB_ZIP=$WIN_DIR/ZelmoraMCPHub-$version-windows-x64.zip
  step "Packing $HUB_ZIP $(elapsed)"
  rm -rf "$stage" "$HUB_ZIP"
  mkdir -p "$stage"
  cp "$WIN_DIR/check/ZelmoraMCPHub.exe" "$stage/"
  sed 's/$/\r/' scripts/windows/README.txt >"$stage/README.txt"
  (cd "$stage" && cmake -E tar cf "$HUB_ZIP" --format=zip ZelmoraMCPHub.exe README.txt)
  # The end-to-end tests run the .exe as the zip holds it.
  rm -rf "$stage/unpacked"
  mkdir -p "$stage/unpacked"
  (cd "$stage/unpacked" && cmake -E tar xf "$HUB_ZIP")
  [ "$(cd "$stage/unpacked" && ls | tr '\n' ' ')" = "README.txt ZelmoraMCPHub.exe " ] ||
    { echo "windows-check: the zip does not hold exactly the .exe and the README" >&2; exit 1; }
}

# The .exe started by a Linux test driver with pipes (tests/wine/), as AI clients start it, against
# the Linux demo product; the driver is a program of the Linux build (scripts/setup.sh makes it).
run_end_to_end_tests_under_wine() {
  step "End-to-end tests of ZelmoraMCPHub.exe under wine $(elapsed)"
  if [ ! -f "$ROOT/$BUILD_DIR/CMakeCache.txt" ]; then
    echo "windows-check: the Linux build in $BUILD_DIR is missing: run scripts/setup.sh first" >&2
    exit 1
  fi
  cmake --build "$ROOT/$BUILD_DIR" -j "$JOBS" --target hub_wine_tests >"$WIN_DIR/wine-tests-build.log" ||
    { tail -30 "$WIN_DIR/wine-tests-build.log" >&2; exit 1; }
  HUB_WINDOWS_EXE=$WIN_DIR/package/unpacked/ZelmoraMCPHub.exe TRAY_COMMAND_EXE=$WIN_DIR/check/tray_command.exe \
    timeout 900 "$ROOT/$BUILD_DIR/tests/hub_wine_tests"
}

mkdir -p "$WIN_DIR"
install_packages
. scripts/compiler-cache.sh
use_compiler_cache
build_cpprest
build_logic
make_zip
run_tests_under_wine
run_end_to_end_tests_under_wine
stop_wine_and_display
trap - EXIT
step "Windows check passed $(elapsed)"
