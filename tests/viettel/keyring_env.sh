#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with private HOME and XDG
# folders. MODE "keyring": a gnome-keyring-daemon serves the Secret Service,
# its login collection unlocked; "absent": the bus has no Secret Service (and
# activates nothing); "nobus": no session bus at all; "silent": the program
# $ZELVIK_SILENT_SECRET_SERVICE owns the Secret Service's name and never
# answers.
set -euo pipefail
mode="$1"; shift
base="$(mktemp -d /tmp/zelvik-keyring-XXXXXX)"
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/home" "$base/data" "$base/config" "$base/cache" "$base/run"
chmod 700 "$base/run"
export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config" \
  XDG_CACHE_HOME="$base/cache" XDG_RUNTIME_DIR="$base/run" ZELVIK_TEST_ROOT="$base"
unset DISPLAY WAYLAND_DISPLAY
if [ "$mode" = nobus ]; then
  unset DBUS_SESSION_BUS_ADDRESS
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/run/no-such-bus"
  exec "$@"
fi
# A session bus without service files: nothing is started on demand.
cat >"$base/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$base/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export ZELVIK_KEYRING_MODE="$mode"
exec dbus-run-session --config-file="$base/session.conf" -- bash -c '
  set -e
  if [ "$ZELVIK_KEYRING_MODE" = keyring ]; then
    (printf %s test-password | gnome-keyring-daemon --unlock --components=secrets --foreground \
       >"$ZELVIK_TEST_ROOT/gkd.log" 2>&1) &
    deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q "boolean true"; then break; fi
      sleep 0.1
    done
  fi
  if [ "$ZELVIK_KEYRING_MODE" = silent ]; then
    # It says "ready" once it owns the name.
    exec 3< <("$ZELVIK_SILENT_SECRET_SERVICE")
    read -r ready <&3
    [ "$ready" = ready ]
  fi
  "$@"
  rc=$?
  kill %1 2>/dev/null || true
  exit $rc
' keyring-session "$@" 2> >(grep -v "fd limit" >&2)
