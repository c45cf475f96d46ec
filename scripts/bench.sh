#!/bin/sh
# Builds and runs the benchmarks; each prints its figures and, where it has one, its goal ratio.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh --test
cmake --build build -j "$(nproc)" --target benchmarks
for b in build/*_bench; do
    [ -x "$b" ] || continue
    echo "== $b"
    "$b"
done
for s in bench/*.sh; do
    [ -x "$s" ] || continue
    echo "== $s"
    "$s"
done
