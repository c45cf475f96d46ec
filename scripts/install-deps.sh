#!/bin/sh
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: apt-get runs only when something is missing.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config git ca-certificates
libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libsqlite3-dev sqlite3
libcurl4-openssl-dev libssl-dev libbrotli-dev brotli libsecret-1-dev libfontconfig-dev
libgtest-dev libgmock-dev libbenchmark-dev
libwebkit2gtk-4.1-dev libwebkit2gtk-4.1-0 libegl-dev
gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-gl libgl1-mesa-dri fonts-dejavu-core librsvg2-common
xdg-user-dirs xdg-utils
ffmpeg streamlink
nodejs npm"

# dbus-run-session and gnome-keyring: the account credential tests run against a real keyring;
# openssl: they make their own certificate authority. locales: the sources from which the tests
# make a locale whose decimal point is not "." (localedef, into the build tree). e2fsprogs: the
# disk tests make an ext4 image. libfuse3-dev, fuse3: a passthrough file system with a network
# share's quirks (a delay per call, no size, append refused, files held open, locks per mount).
TEST_PACKAGES="xvfb xauth webkit2gtk-driver dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools openssl nginx-light procps psmisc locales
e2fsprogs libfuse3-dev fuse3"

want="$PACKAGES"
if [ "${1:-}" = "--test" ]; then
    want="$PACKAGES $TEST_PACKAGES"
fi

missing=""
for p in $want; do
    # node/npm may come from outside Debian on some machines; accept them when present.
    case "$p" in
        nodejs) command -v node >/dev/null 2>&1 && continue ;;
        npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    SUDO=""
    if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
