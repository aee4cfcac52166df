#!/usr/bin/env bash
# Window tests: the shell in-process and the real program, under an X server of
# their own (xvfb-run), whether or not a desktop is present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build_dir=${TESSALINE_WINDOW_BUILD:-build}
[ -f "$build_dir/build.ninja" ] || cmake --preset release -B "$build_dir"
cmake --build "$build_dir" --target tessaline window_tests tessaline_without_windows
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$build_dir" -L window --output-on-failure
