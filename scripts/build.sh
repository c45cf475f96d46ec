#!/bin/sh
# Builds the front end (when present) and every back-end target into build/.
# Usage: scripts/build.sh [--test]   (--test also installs the test-only packages)
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh "${1:-}"

if [ -f ui/package.json ]; then
    # npm ci only when the lock file changed since the last install.
    if [ ! -f ui/node_modules/.package-lock.json ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
        (cd ui && npm ci --no-audit --no-fund)
    fi
    (cd ui && npm run --silent build)
fi

GENERATOR=""
if command -v ninja >/dev/null 2>&1; then GENERATOR="-G Ninja"; fi
if [ ! -f build/CMakeCache.txt ]; then
    # shellcheck disable=SC2086
    cmake -S . -B build $GENERATOR -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$(nproc)"
