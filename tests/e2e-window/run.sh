#!/bin/sh
# End-to-end tests of the real window: checks (or, started by hand, installs) the test's npm
# packages, then runs node's test runner under Xvfb and a private D-Bus session with an unlocked
# gnome-keyring of its own (the account's saved session lives there, never in the user's).
# Usage: tests/e2e-window/run.sh <path of build/tarvo-e2e> <the ui/dist it embeds> [<folder or file of tests>]
# (relative to tests/e2e-window; by default the window's own tests in it).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$here"
# Under CTest (TARVO_E2E_NO_INSTALL) the packages were installed before it started
# (scripts/build.sh --test): a suite installing them would remove the node_modules of the suite
# beside it. Started by hand, it installs them under a lock.
if [ -n "${TARVO_E2E_NO_INSTALL:-}" ]; then
    "$here/../../scripts/npm-packages.sh" --check "$here"
else
    "$here/../../scripts/npm-packages.sh" "$here"
fi
export TARVO_E2E_BINARY="$binary"
export TARVO_UI_DIST="$2"
export TARVO_E2E_ARTIFACTS="${TARVO_E2E_ARTIFACTS:-$(dirname "$binary")/e2e-window}"
export NO_AT_BRIDGE=1
tests="${3:-.}"
# A folder's test files, less those named in TARVO_E2E_SKIP (left to a suite of their own); or one file.
if [ -f "$tests" ]; then
    files=$tests
    suite=$(basename "$(dirname "$tests")")-$(basename "$tests" .test.js)
else
    files=""
    for file in "$tests"/*.test.js; do
        case " ${TARVO_E2E_SKIP:-} " in *" $(basename "$file") "*) continue ;; esac
        files="$files $file"
    done
    suite=$(basename "$(cd "$tests" && pwd)")
    [ "$tests" = "." ] && suite=window
fi
# What ran twice, for the whole suite's script to show at its end (see run-files.sh).
export TARVO_E2E_SECOND_RUNS="$TARVO_E2E_ARTIFACTS/second-runs/$suite.txt"
rm -f "$TARVO_E2E_SECOND_RUNS" "${TARVO_E2E_SECOND_RUNS%.txt}.failed"
# Suites run side by side: each looks for a free display from a number of its own, so that two
# starting at once do not both take the first free one.
display=$((100 + $$ % 800))
# A test file counts as one test too, so the limit is a whole file's: a longer suite sets
# TARVO_E2E_TIMEOUT_MS, and its steps their own limits.
# shellcheck disable=SC2086
exec xvfb-run -a -n "$display" -s "-screen 0 1600x1000x24" "$here/../support/keyring-session.sh" \
    "$here/run-files.sh" "${TARVO_E2E_TIMEOUT_MS:-180000}" $files
