#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# and runs it: unit, end-to-end and SDK tests, the hub and its tools started by them included.
# Each program of that build carries its sanitizer options and the suppression files of
# sanitize/ (sanitize/default_options.cpp), so a fault stops the process that meets it and fails
# its test, however the test started it.
#
# Environment: SANITIZE_BUILD_DIR (default build-asan), JOBS (compile jobs, default the number of
# cores up to 6, as scripts/setup.sh),
# TEST_JOBS (tests at once, default 2), TEST_TIMEOUT (seconds per test without its own limit),
# SANITIZE_EXCLUDE_LABELS (CTest labels of tests left out, a regular expression).
# Expects the packages of scripts/setup.sh; the sanitizer runtimes come with Debian's gcc.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
cores=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( cores < 6 ? cores : 6 ))}
. scripts/compiler-cache.sh
use_compiler_cache
# CTest labels of tests to leave out (a regular expression), for instance "interop".
EXCLUDE_LABELS=${SANITIZE_EXCLUDE_LABELS:-}

printf '\n--- Configuring the sanitizer build into %s\n' "$BUILD_DIR"
# -O1 with line tables only: what the sanitizers' reports need, at half the compile time of -O2 -g.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DHUB_SANITIZE=ON -DHUB_BENCH=OFF >/dev/null
printf '\n--- Building with AddressSanitizer and UndefinedBehaviorSanitizer, %s jobs\n' "$JOBS"
cmake --build "$BUILD_DIR" -j "$JOBS"
printf '\n--- Running the tests under the sanitizers\n'
exec ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error \
  -j "${TEST_JOBS:-2}" --timeout "${TEST_TIMEOUT:-600}" ${EXCLUDE_LABELS:+--label-exclude "$EXCLUDE_LABELS"}
