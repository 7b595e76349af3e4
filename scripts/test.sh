#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: unit, end-to-end and the sessions
# with the official MCP SDK client.
#
# Environment: TEST_JOBS (tests run at once, default 4), TEST_TIMEOUT (seconds for a test that
# sets no limit of its own, default 300), and those of scripts/setup.sh.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh
( printf '\n--- Running the tests\n' ) 2>/dev/null || true
exec ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --no-tests=error \
  -j "${TEST_JOBS:-4}" --timeout "${TEST_TIMEOUT:-300}"
