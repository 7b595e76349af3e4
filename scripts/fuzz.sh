#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) into build-fuzz/, with every other program of the
# build and the tests, and runs each target for a given time on its committed seed corpus and
# dictionary (fuzz/corpus/<name>/, fuzz/<name>.dict).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds each, every target
#
# New inputs the fuzzer finds go to a scratch corpus in the build folder, never into fuzz/corpus;
# a finding stops the run, leaves its input as build-fuzz/findings/<target>/crash-* and makes the
# script fail. Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (compile jobs, default the
# number of cores up to 6).
set -euo pipefail

cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}
. scripts/compiler-cache.sh
use_compiler_cache
# clang, and the compiler runtime that holds libFuzzer and the sanitizers (only recommended by
# clang in Debian 12, so named here).
PACKAGES=(clang libclang-rt-14-dev)

step() { printf '\n--- %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "fuzz: root rights are needed to run: $*" >&2; exit 1
  fi
}

missing=()
for package in "${PACKAGES[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "Debian packages: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

step "Configuring the fuzz targets into $BUILD_DIR"
CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_FUZZ=ON >/dev/null
# Everything, the tests included: the one build of the suite with clang, so that code gcc takes
# and clang refuses is found here rather than by whoever builds the suite with clang next.
step "Building the fuzz targets and the rest with clang, $JOBS jobs"
cmake --build "$BUILD_DIR" -j "$JOBS"

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')
fi

# The targets read no settings and write no trace file of the user's: their home is a scratch folder.
scratch="$BUILD_DIR/fuzz-home"
mkdir -p "$scratch"
failed=()
for name in "$@"; do
  target="$BUILD_DIR/fuzz/${name}_fuzzer"
  corpus="$BUILD_DIR/corpus/$name"
  findings="$BUILD_DIR/findings/$name"
  log="$BUILD_DIR/findings/$name.log"
  mkdir -p "$corpus" "$findings"
  dict=""
  [ -f "fuzz/$name.dict" ] && dict="fuzz/$name.dict"
  step "Fuzzing $name for $SECONDS_EACH s"
  # The first corpus folder receives new inputs; the committed seeds are only read.
  if HOME="$scratch" XDG_CONFIG_HOME="$scratch" XDG_DATA_HOME="$scratch" XDG_STATE_HOME="$scratch" \
      "$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      ${dict:+-dict="$dict"} -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -a -E '^(Done|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    echo "fuzz: $name found a fault; its report:" >&2
    grep -a -v '^\[' "$log" | tail -n 60 >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults found by: ${failed[*]} (inputs under $BUILD_DIR/findings/)" >&2
  exit 1
fi
step "Fuzzing: no fault found by $*"
