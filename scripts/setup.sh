#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build and run the hub: installs the missing packages,
# installs the Node packages of the SDK test and the demo, and builds everything into build/.
# Safe to run again: each step does only what is still missing.
#
# It says one line per step; what the steps print (apt-get, npm, CMake, the compiler) goes to
# $BUILD_DIR/setup.log, whose last lines are shown when a step fails. So the first lines of
# `scripts/demo.sh | head -40` reach the demo session, and nothing that a cut output could
# interrupt runs with its output on that pipe.
#
# Environment: BUILD_DIR (default build), BUILD_TYPE (default RelWithDebInfo),
# JOBS (parallel compile jobs, default the number of cores up to 6).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}

# Debian packages the build and the tests need.
PACKAGES=(build-essential cmake pkg-config libcpprest-dev libboost-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev libxcb1-dev libxcb-ewmh-dev libxcb-res0-dev zlib1g-dev
  # the compiler cache every build of the scripts goes through (scripts/compiler-cache.sh)
  ccache
  # the desktop the tests run: a private session bus, a virtual X server, a light window manager
  dbus-daemon xvfb jwm x11-utils
  # the package test: the package's shared-library dependencies, and lintian's verdict on it
  dpkg-dev lintian)
# The Node packages live in their own folders, each with its lockfile.
NODE_PACKAGE_DIRS=(tests/interop tools/demo)

mkdir -p "$BUILD_DIR"
LOG=$BUILD_DIR/setup.log
: >"$LOG"

# One line on standard output. A reader that went away (the output cut short by head) ends
# only the subshell that wrote, never the set-up, which goes on with its steps.
say() { ( printf 'setup: %s\n' "$*" ) 2>/dev/null || true; }

# run <step> <command...>: the command with its output in the log; on failure, the log's last
# lines on standard error and the set-up ends with the command's status.
run() {
  local what=$1
  shift
  printf '\n=== %s: %s\n' "$what" "$*" >>"$LOG"
  "$@" >>"$LOG" 2>&1 </dev/null && return 0
  local status=$?
  {
    echo "setup: $what failed (exit status $status): $*"
    echo "setup: the last lines of $LOG:"
    tail -n 40 "$LOG" | sed 's/^/  /'
  } >&2
  exit "$status"
}

is_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: root rights are needed to run: $*" >&2
    exit 1
  fi
}

install_debian_packages() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    is_installed "$package" || missing+=("$package")
  done
  # A Node already on the machine (possibly not Debian's) stays as it is.
  if ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs npm)
  elif ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    say "Debian packages: all there"
    return
  fi
  local how="as root"
  [ "$(id -u)" -eq 0 ] || how="with sudo"
  say "Debian packages: installing ${#missing[@]} ($how): ${missing[*]}"
  # Asked here, sudo's password prompt comes before the steps whose output goes to the log.
  [ "$(id -u)" -eq 0 ] || as_root true
  run "apt-get update" as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  run "apt-get install" as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  say "Debian packages: installed"
}

# npm ci starts from scratch every time; a stamp of the lockfile it installed spares the repeat.
install_node_packages() {
  local fresh=()
  for dir in "${NODE_PACKAGE_DIRS[@]}"; do
    local stamp="$dir/node_modules/.installed-lock.sha256"
    local want
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
      continue
    fi
    say "Node packages: npm ci in $dir"
    run "npm ci in $dir" env -C "$dir" npm ci --no-audit --no-fund
    echo "$want" >"$stamp"
    fresh+=("$dir")
  done
  [ ${#fresh[@]} -gt 0 ] || say "Node packages: up to date (${NODE_PACKAGE_DIRS[*]})"
}

build() {
  local started=$SECONDS
  local configured=yes
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || configured=no
  [ $configured = yes ] || say "Build: configuring $BUILD_DIR ($BUILD_TYPE) and building with $JOBS jobs, a few minutes"
  run "cmake (configure)" cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
  local before
  before=$(wc -l <"$LOG")
  run "cmake --build" cmake --build "$BUILD_DIR" -j "$JOBS"
  # What the build did, read from its own lines: compiles, links and generated files, or nothing.
  local work
  work=$(tail -n +"$((before + 1))" "$LOG" | grep -c -E 'Building [A-Z]+ object|Linking [A-Z]+ |Generating ' || true)
  if [ "$work" -eq 0 ]; then
    say "Build: $BUILD_DIR ($BUILD_TYPE) is up to date"
  else
    say "Build: $BUILD_DIR ($BUILD_TYPE): built with $JOBS jobs in $((SECONDS - started)) s"
  fi
}

install_debian_packages
install_node_packages
. scripts/compiler-cache.sh
use_compiler_cache
build
say "Ready: $BUILD_DIR/ZelmoraMCPHub (the set-up's log: $LOG)"
