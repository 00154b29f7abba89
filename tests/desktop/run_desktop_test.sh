#!/usr/bin/env bash
# Runs the desktop test with node: run_desktop_test.sh WORK NODE. The test and the engine
# tests' harness import the pages' npm packages, so they are copied next to the pages'
# node_modules (into WORK/desktop-run) and run there. Its exit code is the test's: 77 when
# it was skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run="$1/desktop-run"
rm -rf "$run"
mkdir -p "$run"
cp "$here"/*.mjs "$here/../../Mirvex/frontend/engine/harness.mjs" "$run/"
cd "$run"
exec "$2" --test-reporter=spec desktop.test.mjs
