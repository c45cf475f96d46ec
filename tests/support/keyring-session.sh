#!/bin/sh
# Runs a command inside its own D-Bus session with an unlocked gnome-keyring, so that tests
# of the saved account credential use a real Secret Service and never the user's keyring.
# Usage: tests/support/keyring-session.sh COMMAND [ARG...]
# Fails (never skips) when dbus-run-session or gnome-keyring-daemon is missing.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-keyring.XXXXXX")
mkdir -m 700 "$scratch/home" "$scratch/run"

# The keyring daemon detaches from the session and outlives its bus: stop the one of this
# session (known by its runtime folder, which no other process has) however the session ends.
stop_keyring() {
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        { read -r comm <"/proc/$pid/comm"; } 2>/dev/null || continue
        [ "$comm" = gnome-keyring-d ] || continue
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$scratch/run"; then
            kill "$pid" 2>/dev/null || true
            stopped="$stopped $pid"
        fi
    done
    # It writes its keyring on the way out: the scratch folder is removed once it has gone
    # (removing it meanwhile fails on the files it is still writing).
    for pid in $stopped; do
        tries=0
        while [ -d "/proc/$pid" ] && [ "$tries" -lt 50 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
    done
}
stopped=""
# The command's status is the session's: a scratch folder that cannot be removed is only reported.
trap 'stop_keyring; rm -rf "$scratch" || echo "keyring-session: could not remove $scratch" >&2' EXIT

# The keyring lives in this scratch home; storing needs a runtime folder of mode 700.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# In the background, so that a signal ends the wait below at once; its standard input is ours.
exec 3<&0
dbus-run-session -- sh -c '
    printf tarvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 125
    export TARVO_TEST_KEYRING=1
    exec "$@"' keyring-session "$@" <&3 3<&- &
session=$!
exec 3<&-
trap 'pkill -TERM -P "$session" 2>/dev/null || true; kill "$session" 2>/dev/null || true; exit 130' INT TERM
status=0
wait "$session" || status=$?
exit $status
