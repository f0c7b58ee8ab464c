#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked gnome-keyring, so
# the credential store talks to a real Secret Service. The keyring lives in a temporary
# home that is removed afterwards; the user's own keyrings are never touched.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/kelmar-keyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
  dbus-run-session -- sh -c '
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    # The login keyring is created and unlocked with this password (an empty one is not
    # accepted), and becomes the default collection.
    printf "kelmar-test\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec "$@"' sh "$@"
