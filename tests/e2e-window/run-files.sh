#!/bin/sh
# Runs each test file of the window in its own node test run. A file that failed after its web
# view's own process was lost (crashed or stopped answering: faults of the web engine on a loaded
# machine without a GPU, which support.js notes only when the program shows it), and before anything
# else of it had failed, runs once more; only that second run counts. A failure before the loss
# stands. At the end it tells how many files ran twice and why, also into the file named by
# TARVO_E2E_SECOND_RUNS when set (the whole suite's script shows those at its end), and which test
# of each failed file failed first, with its error's first line (beside it, ending in .failed).
# Usage (inside the display and keyring session of run.sh): run-files.sh <timeout ms> <file>...
set -u
here=$(cd "$(dirname "$0")" && pwd)
timeout_ms=$1
shift
status=0
marker=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-lost.XXXXXX")
first=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-first.XXXXXX")
summary=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-summary.XXXXXX")
failures=$(mktemp "${TMPDIR:-/tmp}/tarvo-e2e-failures.XXXXXX")
child=""
trap 'rm -f "$marker" "$first" "$summary" "$failures"' EXIT
# Ended from outside (the session's script passes TERM on), the running file ends with it: the
# runner and the file's own process, whose harness then ends what it started.
trap 'if [ -n "$child" ]; then pkill -TERM -P "$child" 2>/dev/null; kill "$child" 2>/dev/null; wait "$child"; fi; exit 143' TERM INT

# Runs a file; `result` is its exit status, the marker holds a noted loss, `first` what failed first.
run_file() {
    : >"$marker"
    : >"$first"
    TARVO_E2E_LOST_MARKER="$marker" node --test --test-concurrency=1 --test-timeout="$timeout_ms" \
        --test-reporter=tap --test-reporter-destination=stdout \
        --test-reporter="$here/runner/first-failure.js" --test-reporter-destination="$first" "$1" &
    child=$!
    wait "$child"
    result=$?
    child=""
}

lost_reason() { head -n 1 "$marker"; }
first_failed() { cut -f 2 "$first" | head -n 1; }

files=0
twice=0
for file in "$@"; do
    files=$((files + 1))
    run_file "$file"
    if [ "$result" -ne 0 ] && [ -s "$marker" ]; then
        if grep -q '^failed' "$first"; then
            echo "$file: not run again: its first failure (\"$(first_failed)\") came before its web view's process was lost ($(lost_reason))" >>"$summary"
        else
            reason=$(lost_reason)
            echo "# $file lost the web view's process ($reason) before any failure; running it once more"
            run_file "$file"
            [ -s "$marker" ] && echo "# $file lost the web view's process again ($(lost_reason))"
            outcome="passed"
            [ "$result" -ne 0 ] && outcome="failed"
            twice=$((twice + 1))
            echo "$file: ran twice: its web view's process was lost ($reason); the second run $outcome" >>"$summary"
        fi
    fi
    if [ "$result" -ne 0 ]; then
        status=1
        [ -s "$first" ] && echo "$file: failed at \"$(first_failed)\": $(cut -f 3 "$first" | head -n 1)" >>"$failures"
    fi
done

report() {
    echo "Files run twice after a lost web view: $twice of $files"
    cat "$summary"
}
report | sed 's/^/# /'
sed 's/^/# /' "$failures"
if [ -n "${TARVO_E2E_SECOND_RUNS:-}" ]; then
    mkdir -p "$(dirname "$TARVO_E2E_SECOND_RUNS")"
    report >"$TARVO_E2E_SECOND_RUNS"
    # Where the whole suite's script finds which test of a file failed first, and why.
    cp "$failures" "${TARVO_E2E_SECOND_RUNS%.txt}.failed"
fi
exit $status
