#!/bin/sh
# The real-window benchmark of the timeline (timeline-drag.bench.js) under Xvfb and a private D-Bus
# session; prints the page's measurements as one JSON line on standard output.
# Usage: tests/e2e-window/bench.sh <path of build/tarvo-e2e> <project folder>
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$here"
"$here/../../scripts/npm-packages.sh" "$here"
export TARVO_E2E_BINARY="$binary"
export NO_AT_BRIDGE=1
# Xvfb has no GPU: composited frames would be drawn by Mesa's software renderer, whose cost (ten times
# the page's own work per frame here) is not what this measures. The web view then paints directly.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# The program's and the driver's diagnostics go to a log beside the binary, the measurements to a
# file there as well.
out="$(dirname "$binary")"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node ./timeline-drag.bench.js "$2" 2>"$out/timeline-drag-bench.log" |
    grep '^{"drawn"' | tee "$out/timeline-drag-bench.json"
