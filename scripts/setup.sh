#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build and run the hub: installs the missing packages,
# installs the Node packages of the SDK test and the demo, and builds everything into build/.
# Safe to run again: each step does only what is still missing.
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
  dbus-daemon xvfb jwm x11-utils)
# The Node packages live in their own folders, each with its lockfile.
NODE_PACKAGE_DIRS=(tests/interop tools/demo)

step() { printf '\n--- %s\n' "$*"; }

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
    step "Debian packages: all there"
    return
  fi
  step "Debian packages: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# npm ci starts from scratch every time; a stamp of the lockfile it installed spares the repeat.
install_node_packages() {
  for dir in "${NODE_PACKAGE_DIRS[@]}"; do
    local stamp="$dir/node_modules/.installed-lock.sha256"
    local want
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
      step "Node packages in $dir: up to date"
      continue
    fi
    step "Node packages in $dir: npm ci"
    (cd "$dir" && npm ci --no-audit --no-fund </dev/null)
    echo "$want" >"$stamp"
  done
}

build() {
  step "Configuring into $BUILD_DIR ($BUILD_TYPE)"
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
  step "Building with $JOBS jobs"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

install_debian_packages
install_node_packages
. scripts/compiler-cache.sh
use_compiler_cache
build
step "Ready: $BUILD_DIR/ZelmoraMCPHub"
