#!/bin/sh
# End-to-end tests of the real window: installs the test's npm packages when the lock changed,
# then runs node's test runner under Xvfb and a private D-Bus session.
# Usage: tests/e2e-window/run.sh <path of build/tarvo-e2e> <the ui/dist it embeds>
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --silent
fi
export TARVO_E2E_BINARY="$binary"
export TARVO_UI_DIST="$2"
export TARVO_E2E_ARTIFACTS="${TARVO_E2E_ARTIFACTS:-$(dirname "$binary")/e2e-window}"
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node --test --test-concurrency=1 --test-timeout=60000 ./*.test.js
