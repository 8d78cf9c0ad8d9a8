#!/usr/bin/env bash
# Runs a command beside a private avahi-daemon, inside the network and mount namespace that
# `unshare -mn` gave this script: a veth pair (mdns0 10.77.0.1, mdns1 10.77.0.2), a tmpfs over
# /run, a dbus-daemon of its own as the system bus and avahi-daemon on the veth ends. Nothing
# leaves the namespace; both daemons are stopped when the command ends, and its exit code is
# this script's.
#
#   unshare -mn platform/mdns/testing/mdns_namespace.sh <command> [args...]
set -euo pipefail

mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
work=$(mktemp -d)

ip link set lo up
ip link add mdns0 type veth peer name mdns1
ip addr add 10.77.0.1/24 dev mdns0
ip addr add 10.77.0.2/24 dev mdns1
ip link set mdns0 up
ip link set mdns1 up

cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

cat >"$work/avahi.conf" <<'CONF'
[server]
host-name=rovedizi-namespace
use-ipv4=yes
use-ipv6=yes
allow-interfaces=mdns0,mdns1
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF

pids=()
stop_daemons() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_daemons EXIT

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
for _ in $(seq 1 200); do
  [ -S /run/dbus/system_bus_socket ] && break
  sleep 0.05
done

avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
  2>"$work/avahi.log" &
pids+=($!)
# The daemon is ready once it reports the running state (2) on the bus.
ready=0
for _ in $(seq 1 400); do
  if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "mdns_namespace: avahi-daemon did not start" >&2
  cat "$work/avahi.log" >&2 || true
  exit 1
fi

set +e
"$@"
code=$?
set -e
exit "$code"
