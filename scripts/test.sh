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

# Each runner's results kept as a file, for the closing counts.
ctest_log="$PWD/build/ctest-output.log"
vitest_results="$PWD/build/vitest-results.json"
rm -f "$ctest_log" "$vitest_results"

# The closing lines: how many tests of each runner passed and failed.
tell_counts() {
    # CTest's summary, "97% tests passed, 3 tests failed out of 412", counts a skipped test as passed.
    summary=$(grep 'tests passed, [0-9]* tests\{0,1\} failed out of [0-9]*' "$ctest_log" | tail -n 1)
    if [ -n "$summary" ]; then
        failed=$(echo "$summary" | sed 's/.*passed, \([0-9]*\) tests\{0,1\} failed.*/\1/')
        total=$(echo "$summary" | sed 's/.*failed out of \([0-9]*\).*/\1/')
        skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$ctest_log" || true)
        echo "CTest: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    else
        echo "CTest: no results (exit status $ctest_status)"
    fi
    if [ -f "$vitest_results" ]; then
        # shellcheck disable=SC2016 # JavaScript's own template strings
        node -e '
            const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
            const files = r.numFailedTestSuites ? ` (${r.numFailedTestSuites} of its files failed)` : "";
            console.log(`Vitest: ${r.numPassedTests} passed, ${r.numFailedTests} failed, ${r.numPendingTests + r.numTodoTests} skipped${files}`);
        ' "$vitest_results"
    elif [ -f ui/package.json ]; then
        echo "Vitest: no results (exit status $vitest_status)"
    fi
}

# CTest's output goes to the terminal and to its log; its status comes back through descriptor 3.
exec 4>&1
ctest_status=$({ {
    status=0
    ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 2>&1 3>&- 4>&- || status=$?
    echo "$status" >&3
} | tee "$ctest_log" >&4 3>&-; } 3>&1)
exec 4>&-
# Vitest runs whatever CTest found, so that a failure there never hides the front end's results.
vitest_status=0
if [ -f ui/package.json ]; then
    (cd ui && npm test --silent -- --reporter=default --reporter=json --outputFile.json="$vitest_results") || vitest_status=$?
fi
tell_second_runs
tell_counts
if [ "$ctest_status" -ne 0 ] || [ "$vitest_status" -ne 0 ]; then
    echo "Tests failed."
    exit 1
fi
echo "All tests passed."
