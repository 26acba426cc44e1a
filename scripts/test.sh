#!/bin/sh
# Builds the program and the tests, then runs every test (unit, integration,
# fuzz seed corpora). Benchmarks are not built here: `scripts/build.sh`
# builds them, and they run by hand (see bench/).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh -DTANDEMLY_BENCH=OFF
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
