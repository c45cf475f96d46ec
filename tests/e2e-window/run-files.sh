#!/bin/sh
# Runs each test file of the window in its own node test run. A file whose run lost the web view's
# own process (crashed or stopped answering: faults of the web engine on a loaded machine without a
# GPU, noted by support.js) runs once more, and says so; any other failure stands.
# Usage (inside the display and keyring session of run.sh): run-files.sh <timeout ms> <file>...
set -u
timeout_ms=$1
shift
status=0
marker=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-lost.XXXXXX")
trap 'rm -f "$marker"' EXIT
for file in "$@"; do
    : >"$marker"
    TARVO_E2E_LOST_MARKER="$marker" node --test --test-concurrency=1 --test-timeout="$timeout_ms" "$file"
    result=$?
    if [ "$result" -ne 0 ] && [ -s "$marker" ]; then
        echo "# $file lost the web view's process ($(cat "$marker")); running it once more"
        : >"$marker"
        TARVO_E2E_LOST_MARKER="$marker" node --test --test-concurrency=1 --test-timeout="$timeout_ms" "$file"
        result=$?
        [ -s "$marker" ] && echo "# $file lost the web view's process again ($(cat "$marker"))"
    fi
    [ "$result" -ne 0 ] && status=1
done
exit $status
