#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native (Release, then
# with AddressSanitizer and UndefinedBehaviorSanitizer), window, page and fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

echo "== native tests (Release)"
scripts/build.sh -DTESSALINE_WERROR=ON
ctest --test-dir build -L native --output-on-failure -j "$jobs"

echo "== native tests (sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZE=ON -DTESSALINE_BENCH=OFF -DTESSALINE_WINDOW=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L native --output-on-failure -j "$jobs"

for suite in window page fuzz; do
  if [ -x "scripts/test-$suite.sh" ]; then
    echo "== $suite tests"
    "scripts/test-$suite.sh"
  fi
done
echo "== all tests passed"
