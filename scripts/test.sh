#!/bin/sh
# Builds everything and runs every test: C++ (CTest, AddressSanitizer builds), end-to-end
# tests through the headless driver and the real window, and the front end's Vitest suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh --test
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
if [ -f ui/package.json ]; then
    (cd ui && npm test --silent)
fi
echo "All tests passed."
