#!/bin/sh
# Builds everything and runs every test (unit, integration, fuzz seed corpora).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
