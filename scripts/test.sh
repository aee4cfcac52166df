#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the formatting check,
# native (Release, then with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer), window, page and fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

echo "== formatting"
# The sources may come as an archive, without git: every C++ file outside the
# build trees and node_modules.
find . \( -path './build*' -o -name node_modules -o -name .git \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format --dry-run --Werror

echo "== native tests (Release)"
scripts/build.sh -DTESSALINE_WERROR=ON
ctest --test-dir build -L native --output-on-failure -j "$jobs"

echo "== native tests (sanitizers)"
cmake --preset asan
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L native --output-on-failure -j "$jobs"

for suite in window page fuzz; do
  echo "== $suite tests"
  bash "scripts/test-$suite.sh"
done
echo "== all tests passed"
