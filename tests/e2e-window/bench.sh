#!/bin/sh
# A real-window benchmark of the timeline (timeline-drag.bench.js by default, or the script named, with
# its arguments) under Xvfb and a private D-Bus session; prints the page's measurements as one JSON line
# on standard output.
# Usage: tests/e2e-window/bench.sh <path of build/tarvo-e2e> <project folder> [<script> [<argument>...]]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$here"
"$here/../../scripts/npm-packages.sh" "$here"
export TARVO_E2E_BINARY="$binary"
export NO_AT_BRIDGE=1
# The timeline's benchmarks measure the page's own work: the web view paints directly, never composited
# (as the program has it where GL is drawn in software, under Xvfb; on a machine with a GPU the
# program composites). TARVO_BENCH_WINDOW_AS_SHIPPED=1 leaves the window as the program draws it.
[ "${TARVO_BENCH_WINDOW_AS_SHIPPED:-}" = 1 ] || export WEBKIT_DISABLE_COMPOSITING_MODE=1
project="$2"
script="${3:-timeline-drag.bench.js}"
shift 2
[ $# -gt 0 ] && shift
# The program's and the driver's diagnostics go to a log beside the binary, the measurements to a
# file there as well. The screen holds a 1920 x 1080 window.
out="$(dirname "$binary")"
name="$(basename "$script" .bench.js)"
xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- node "./$script" "$project" "$@" 2>"$out/$name-bench.log" |
    grep '^{"' | tee "$out/$name-bench.json"
