#!/bin/bash
# SIGTERM and SIGINT end kelmar through its normal exit (the run-event handler that
# finishes recording files), so it exits with status 0 instead of dying by the signal.
# Runs under xvfb-run and dbus-run-session; KELMAR_BIN is the program.
set -u
home=$(mktemp -d /tmp/kelmar-signal-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
# Remote control on a free port: 9110 may be taken by a test running beside this one.
mkdir -p "$home/data/com.orvaneworks.kelmar2"
echo '{"control": {"port": 0}}' >"$home/data/com.orvaneworks.kelmar2/desk.json"

for sig in TERM INT; do
  "$KELMAR_BIN" >"$home/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    xprop -name Kelmar _NET_WM_NAME >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! xprop -name Kelmar _NET_WM_NAME >/dev/null 2>&1; then
    echo "the window never came up"; cat "$home/out.txt"; kill -KILL "$pid" 2>/dev/null; exit 1
  fi
  kill -"$sig" "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "SIG$sig did not end kelmar"; kill -KILL "$pid"; exit 1; fi
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 0 ]; then echo "SIG$sig: exit status $rc, not the normal exit"; cat "$home/out.txt"; exit 1; fi
done
echo "SIGTERM and SIGINT: normal exit"
