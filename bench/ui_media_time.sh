#!/bin/sh
# The front end's Vitest benchmarks: the media-time mapping each position report of the preview
# runs, over 7,200 segments (goal: well under 1 ms per time update).
set -eu
cd "$(dirname "$0")/../ui"
npx vitest bench --run
