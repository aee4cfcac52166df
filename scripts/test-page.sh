#!/usr/bin/env bash
# Browser tests of the page: Chromium from Debian driven by playwright-core under
# node --test, with the page's commands answered by the real command harness.
# They run on the Node.js that npm installs beside playwright-core (Debian 12's
# own is too old for it), whatever Node the machine has.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

if [ -z "${TESSALINE_DISPATCH:-}" ]; then
  build_dir=${TESSALINE_PAGE_BUILD:-build}
  [ -f "$build_dir/build.ninja" ] || cmake --preset release -B "$build_dir"
  # Cheap when up to date; keeps the harness in step with the sources.
  cmake --build "$build_dir" --target tessaline-dispatch
  export TESSALINE_DISPATCH=$PWD/$build_dir/tessaline-dispatch
fi

cd tests/page
# The browser is Debian's; no tool may fetch one of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
# Older npm (Debian 12's) does not link a bin named node into .bin: the binary
# is taken from where its package unpacks, one package for each processor.
for bin in "$PWD"/node_modules/node-linux-*/bin; do
  if [ -x "$bin/node" ]; then export PATH=$bin:$PATH; fi
done
jobs=$(( $(nproc) < 2 ? 1 : 2 ))
exec node --test --test-concurrency="$jobs" ./*.test.js
