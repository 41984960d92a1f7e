#!/usr/bin/env bash
# Records systemctl (systemd 252) output into this directory: NAME.out,
# NAME.err and NAME.rc per command. Only reads: no unit is changed.
# Where systemd is not PID 1 (the machines these were recorded on) every
# command that needs the manager fails, which is recorded as such; the
# is-enabled answers come from the unit files and are real.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cap() {
  local name=$1; shift
  "$@" >"$here/$name.out" 2>"$here/$name.err"
  echo $? >"$here/$name.rc"
}
cap no_manager systemctl is-active vennic-app@0123456789ab
cap no_manager_status systemctl status --no-pager vennic-app@0123456789ab
cap is_enabled_disabled systemctl is-enabled systemd-networkd.service
cap is_enabled_enabled systemctl is-enabled getty@.service
cap is_enabled_static systemctl is-enabled basic.target
cap is_enabled_unknown systemctl is-enabled vennic-app@0123456789ab
