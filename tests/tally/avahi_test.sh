#!/bin/bash
# Runs tally_avahi_test against a real avahi-daemon inside a network namespace of its own
# (a veth pair with 10.77.0.1), with a private system bus and a private /run/avahi-daemon,
# so that nothing is announced or browsed on the machine's own network. Skips (77) where
# namespaces cannot be made or a tool is missing, unless KELMAR_REQUIRE_AVAHI_TEST=1
# (scripts/test sets it, and there the test must run): then that fails.
#   avahi_test.sh <tally_avahi_test program>
set -u
program=$1
work=$(mktemp -d /tmp/kelmar-avahi-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=kt0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

cannot_run() {
  if [ "${KELMAR_REQUIRE_AVAHI_TEST:-}" = 1 ]; then
    echo "avahi_test: $1; it must run here"
    exit 1
  fi
  echo "avahi_test: $1; skipped"
  exit 77
}
unshare -n -m true 2>/dev/null || cannot_run "cannot make a network namespace here"
# The network the script runs in: the program checks that it runs in another.
outer=$(readlink /proc/self/ns/net) || cannot_run "cannot read the network namespace"
for tool in avahi-daemon avahi-publish dbus-daemon ip; do
  command -v "$tool" >/dev/null || cannot_run "$tool is missing"
done

exec unshare -n -m bash -c '
set -e
work=$1; program=$2
ip link set lo up
ip link add kt0 type veth peer name kt1
ip link set kt0 multicast on up
ip link set kt1 up
ip addr add 10.77.0.1/24 dev kt0
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid >"$work/dbus.pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
daemon=$!
for i in $(seq 100); do grep -q "Server startup complete" "$work/avahi.log" && break; sleep 0.1; done
set +e
KELMAR_TALLY_AVAHI_NETNS=$3 "$program"
rc=$?
[ $rc = 0 ] || cat "$work/avahi.log"
kill "$daemon"
wait "$daemon"
kill "$(cat "$work/dbus.pid")"
exit $rc
' avahi-test "$work" "$program" "$outer"
