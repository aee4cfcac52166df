#!/usr/bin/env bash
# Installs what is missing, builds the Release program and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/tessaline
