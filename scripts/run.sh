#!/bin/sh
# Builds and starts the program.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
exec ./build/tarvo
