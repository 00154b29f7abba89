#!/usr/bin/env bash
# Runs desktop_bench.mjs against the bench build (cmake --preset bench, targets Mirvex,
# minimal_webengine and Corvane-eDoklady-CZ). The script and the engine tests' harness are
# copied next to the pages' node_modules in the build tree, so that their imports resolve.
# Arguments go to desktop_bench.mjs (--rounds=N, --settle-ms=N).
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${VELMOR_BUILD_DIR:-$source_dir/build/bench}"
run="$build_dir/Mirvex/frontend/work/bench-desktop"
rm -rf "$run"
mkdir -p "$run"
cp "$source_dir/Mirvex/frontend/engine/harness.mjs" "$source_dir/bench/desktop/desktop_bench.mjs" "$run"
cd "$run"
VELMOR_BUILD_DIR="$build_dir" VELMOR_SOURCE_DIR="$source_dir" node desktop_bench.mjs "$@"
