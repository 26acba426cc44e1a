#!/bin/sh
# Installs what is missing, then configures and builds into build/.
# Extra arguments go to CMake (e.g. -DTANDEMLY_BENCH=OFF).
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja "$@"
cmake --build build --parallel "$(nproc)"
