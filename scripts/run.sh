#!/bin/sh
# Builds Tandemly and runs it; arguments go to the program
# (try --help).
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh >&2
exec ./build/tandemly "$@"
