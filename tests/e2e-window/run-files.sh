#!/bin/sh
# Runs each test file of the window in its own node test run. A file that failed after its web
# view's own process was lost (crashed or stopped answering: faults of the web engine on a loaded
# machine without a GPU, which support.js notes only when the program shows it) runs once more,
# and says so; any other failure stands.
# Usage (inside the display and keyring session of run.sh): run-files.sh <timeout ms> <file>...
set -u
timeout_ms=$1
shift
status=0
marker=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-lost.XXXXXX")
child=""
trap 'rm -f "$marker"' EXIT
# Ended from outside (the session's script passes TERM on), the running file ends with it: the
# runner and the file's own process, whose harness then ends what it started.
trap 'if [ -n "$child" ]; then pkill -TERM -P "$child" 2>/dev/null; kill "$child" 2>/dev/null; wait "$child"; fi; exit 143' TERM INT

run_file() {
    : >"$marker"
    TARVO_E2E_LOST_MARKER="$marker" node --test --test-concurrency=1 --test-timeout="$timeout_ms" "$1" &
    child=$!
    wait "$child"
    result=$?
    child=""
}

for file in "$@"; do
    run_file "$file"
    if [ "$result" -ne 0 ] && [ -s "$marker" ]; then
        echo "# $file lost the web view's process ($(cat "$marker")); running it once more"
        run_file "$file"
        [ -s "$marker" ] && echo "# $file lost the web view's process again ($(cat "$marker"))"
    fi
    [ "$result" -ne 0 ] && status=1
done
exit $status
