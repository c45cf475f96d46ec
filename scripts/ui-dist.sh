#!/bin/sh
# Builds the front end into ui/dist when a file of ui/ (outside its packages and its output) or
# its installed packages changed since the stamp was touched; installs the packages first when
# needed. scripts/build.sh starts it beside the build, whose target ui_dist runs it again: the
# second waits for the first under the lock and finds nothing to do.
# Usage: scripts/ui-dist.sh <stamp file>
set -eu
stamp=$1
cd "$(dirname "$0")/.."
exec 8<ui/package.json
flock 8
./scripts/npm-packages.sh ui
# shellcheck disable=SC3013 # dash has -nt
if [ -f "$stamp" ] && [ -f ui/dist/index.html ] && [ ! ui/node_modules/.package-lock.json -nt "$stamp" ] \
        && [ -z "$(find ui -path ui/dist -prune -o -path ui/node_modules -prune -o -newer "$stamp" -print -quit)" ]; then
    exit 0
fi
(cd ui && npm run --silent build)
mkdir -p "$(dirname "$stamp")"
touch "$stamp"
