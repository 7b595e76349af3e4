#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# and runs it: unit, end-to-end and SDK tests, the hub and its tools started by them included.
# Each program of that build carries its sanitizer options and the suppression files of
# sanitize/ (sanitize/default_options.cpp), so a fault stops the process that meets it and fails
# its test, however the test started it.
#
# The build is clang's, and it holds the fuzz targets too (the hub's library with the fuzzer's
# coverage, which does nothing in the other programs) and the benchmarks (built, not run): one
# build of everything with clang, which scripts/fuzz.sh runs the targets of when given this
# folder (FUZZ_BUILD_DIR=build-asan).
#
# Environment: SANITIZE_BUILD_DIR (default build-asan), SANITIZE_CXX (the compiler, default
# clang++; with g++ the build has no fuzz targets), JOBS (compile jobs, default the number of
# cores up to 6, as scripts/setup.sh), TEST_JOBS (tests at once, default 2), TEST_TIMEOUT
# (seconds per test without its own limit), SANITIZE_EXCLUDE_LABELS (CTest labels of tests left
# out, a regular expression).
# Expects the packages of scripts/setup.sh; installs clang and its runtimes when missing.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
COMPILER=${SANITIZE_CXX:-clang++}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}
. scripts/compiler-cache.sh
use_compiler_cache
# CTest labels of tests to leave out (a regular expression), for instance "interop".
EXCLUDE_LABELS=${SANITIZE_EXCLUDE_LABELS:-}

fuzz=OFF
if [ "$COMPILER" = clang++ ]; then
  . scripts/clang-packages.sh
  install_clang_packages
  fuzz=ON
fi

# A folder configured with another compiler (the build of gcc this one was before) starts afresh:
# CMake keeps the compiler a folder was first configured with.
cache=$BUILD_DIR/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$COMPILER")" "$cache"; then
  rm -rf "$cache" "$BUILD_DIR/CMakeFiles"
fi
printf '\n--- Configuring the sanitizer build (%s) into %s\n' "$COMPILER" "$BUILD_DIR"
# -O1 with line tables only: what the sanitizers' reports need, at half the compile time of -O2 -g.
CXX=$COMPILER cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DHUB_SANITIZE=ON -DHUB_FUZZ=$fuzz -DHUB_BENCH=ON >/dev/null
printf '\n--- Building with AddressSanitizer and UndefinedBehaviorSanitizer, %s jobs\n' "$JOBS"
cmake --build "$BUILD_DIR" -j "$JOBS"
printf '\n--- Running the tests under the sanitizers\n'
exec ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error \
  -j "${TEST_JOBS:-2}" --timeout "${TEST_TIMEOUT:-600}" ${EXCLUDE_LABELS:+--label-exclude "$EXCLUDE_LABELS"}
