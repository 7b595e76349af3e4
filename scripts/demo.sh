#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs a real MCP client session with the hub and
# prints what a model sees. With the demo product program in the build, demo instances of
# Mirrow and tessavo take part.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$PWD/$build_dir ;; esac
# Written from a subshell: an output already cut short (head) must not end the script here, so the
# demo still starts, sees the closed output and stops what it started.
( printf '\n--- The demo session\n' ) 2>/dev/null || true
TOOLS_DIR="$build_dir" exec node tools/demo/demo-session.mjs
