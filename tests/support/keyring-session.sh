#!/bin/sh
# Runs a command inside its own D-Bus session with an unlocked gnome-keyring, so that tests
# of the saved account credential use a real Secret Service and never the user's keyring.
# Usage: tests/support/keyring-session.sh COMMAND [ARG...]
# Fails (never skips) when dbus-run-session or gnome-keyring-daemon is missing.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$scratch/home" "$scratch/run"
# The keyring lives in this scratch home; storing needs a runtime folder of mode 700.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- sh -c '
    printf tarvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 125
    export TARVO_TEST_KEYRING=1
    exec "$@"' keyring-session "$@" || status=$?
exit $status
