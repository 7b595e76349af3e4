#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) into build-fuzz/, with every other program of the
# build and the tests, and runs each target for a given time on its committed seed corpus and
# dictionary (fuzz/corpus/<name>/, fuzz/<name>.dict), as many at once as there are compile jobs.
# Given the sanitizer build's folder (FUZZ_BUILD_DIR=build-asan, after scripts/sanitize.sh), it
# runs the targets that build holds.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds each, every target
#
# New inputs the fuzzer finds go to a scratch corpus in the build folder, never into fuzz/corpus;
# a finding stops its target, leaves its input as build-fuzz/findings/<target>/crash-* and makes the
# script fail. Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (compile jobs and targets
# at once, default the number of cores up to 6).
set -euo pipefail

cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}
. scripts/compiler-cache.sh
use_compiler_cache
. scripts/clang-packages.sh
install_clang_packages

step() { printf '\n--- %s\n' "$*"; }

# A folder configured before keeps its configuration and gains the targets: the sanitizer build of
# scripts/sanitize.sh (clang), given as FUZZ_BUILD_DIR, holds them already and builds nothing here.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  step "Fuzz targets in $BUILD_DIR, as it is configured"
  cmake -S . -B "$BUILD_DIR" -DHUB_FUZZ=ON >/dev/null
else
  step "Configuring the fuzz targets into $BUILD_DIR"
  CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUB_FUZZ=ON >/dev/null
fi
# Everything, the tests included: a build of the suite with clang, so that code gcc takes and
# clang refuses is found here rather than by whoever builds the suite with clang next.
step "Building the fuzz targets and the rest with clang, $JOBS jobs"
cmake --build "$BUILD_DIR" -j "$JOBS"

if [ $# -eq 0 ]; then
  set -- $(cd fuzz && ls *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')
fi

# The targets read no settings and write no trace file of the user's: their home is a scratch folder.
scratch="$BUILD_DIR/fuzz-home"
mkdir -p "$scratch"

# fuzz_target NAME: one target for its time; its outcome in findings/NAME.status, its log beside it.
fuzz_target() {
  local name=$1
  local target="$BUILD_DIR/fuzz/${name}_fuzzer" corpus="$BUILD_DIR/corpus/$name"
  local findings="$BUILD_DIR/findings/$name" log="$BUILD_DIR/findings/$name.log" dict=""
  mkdir -p "$corpus" "$findings"
  [ -f "fuzz/$name.dict" ] && dict="fuzz/$name.dict"
  # The first corpus folder receives new inputs; the committed seeds are only read.
  local status=0
  HOME="$scratch" XDG_CONFIG_HOME="$scratch" XDG_DATA_HOME="$scratch" XDG_STATE_HOME="$scratch" \
    "$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    ${dict:+-dict="$dict"} -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  echo "$status" >"$BUILD_DIR/findings/$name.status"
}

# As many targets at once as there are compile jobs (each fuzzer is one busy thread): every target
# still runs its whole time.
step "Fuzzing $* for $SECONDS_EACH s each, $JOBS at once"
mkdir -p "$BUILD_DIR/findings"
running=0
for name in "$@"; do
  rm -f "$BUILD_DIR/findings/$name.status"
  if [ "$running" -ge "$JOBS" ]; then wait -n || true; running=$((running - 1)); fi
  fuzz_target "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "$@"; do
  log="$BUILD_DIR/findings/$name.log"
  if [ "$(cat "$BUILD_DIR/findings/$name.status" 2>/dev/null || echo missing)" = 0 ]; then
    printf '%s: ' "$name"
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
