#!/bin/sh
# Installs a folder's npm packages (npm ci) when its package-lock.json changed since the last
# install. Under a lock on the folder: two at once (two window suites started by hand, say) would
# otherwise each remove the node_modules that the other is filling or loading; the second finds
# the first's install and leaves it.
# Usage: scripts/npm-packages.sh <folder>           install when needed (npm's output on stderr)
#        scripts/npm-packages.sh --check <folder>   only tell whether they are installed
set -eu
check=""
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
dir=$1

installed() {
    # shellcheck disable=SC3013 # dash has -nt
    [ -f "$dir/node_modules/.package-lock.json" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]
}

if [ -n "$check" ]; then
    installed && exit 0
    echo "The npm packages of $dir are missing or older than its package-lock.json: scripts/build.sh --test installs them." >&2
    exit 1
fi

exec 9<"$dir"
flock 9
installed && exit 0
echo "Installing the npm packages of $dir" >&2
(cd "$dir" && npm ci --no-audit --no-fund >&2)
