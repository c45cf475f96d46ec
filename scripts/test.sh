#!/bin/sh
# Builds everything and runs every test: C++ (CTest, AddressSanitizer builds), end-to-end
# tests through the headless driver and the real window, and the front end's Vitest suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh --test
# Where each suite of the window's tests tells which of its files ran a second time (run-files.sh).
second_runs=build/e2e-window/second-runs
rm -rf "$second_runs"

# Shown last, where a reader of the run sees it, passed or failed.
tell_second_runs() {
    [ -d "$second_runs" ] || return 0
    twice=$(cat "$second_runs"/*.txt | grep -c ': ran twice: ' || true)
    echo "Window test files run twice after a lost web view: $twice"
    grep -h ': ran twice: \|: not run again: ' "$second_runs"/*.txt | sed 's/^/  /' || true
    # A failed window test's own name and error, which the end of a long run's output would not show.
    if cat "$second_runs"/*.failed 2>/dev/null | grep -q .; then
        echo "Window tests that failed, the first of each file:"
        cat "$second_runs"/*.failed | sed 's/^/  /'
    fi
}

status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
if [ "$status" -eq 0 ] && [ -f ui/package.json ]; then
    (cd ui && npm test --silent) || status=$?
fi
tell_second_runs
[ "$status" -eq 0 ] || exit "$status"
echo "All tests passed."
