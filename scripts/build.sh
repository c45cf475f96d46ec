#!/bin/sh
# Builds the front end (when present) and every back-end target into build/.
# Usage: scripts/build.sh [--test]   (--test also installs the test-only packages)
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh "${1:-}"

# The front end (npm ci only when its lock file changed, then ui/dist when ui/ changed) builds
# beside the back end: the build's target ui_dist waits for it.
front_end=""
if [ -f ui/package.json ]; then
    ./scripts/ui-dist.sh "$PWD/build/generated/ui-dist.stamp" &
    front_end=$!
fi
# The window tests' packages, here once: CTest runs their suites side by side, and a suite
# that installed them would remove the node_modules that the one beside it is loading. They are
# installed while the build runs.
window_packages=""
if [ "${1:-}" = "--test" ] && [ -f tests/e2e-window/package.json ]; then
    ./scripts/npm-packages.sh tests/e2e-window &
    window_packages=$!
fi

GENERATOR=""
if command -v ninja >/dev/null 2>&1; then GENERATOR="-G Ninja"; fi
if [ ! -f build/CMakeCache.txt ]; then
    # shellcheck disable=SC2086
    cmake -S . -B build $GENERATOR -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$(nproc)"
if [ "${1:-}" = "--test" ]; then
    # The stand-in streamlink's media, made here once rather than by the first test that streams.
    TARVO_BINARY_DIR="$PWD/build" ./tests/fakes/streamlink --make-media
fi
for job in $front_end $window_packages; do
    wait "$job"
done
