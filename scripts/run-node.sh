#!/usr/bin/env bash
# Builds the programs and runs a node daemon on this host, in the
# foreground, as root. Everything it keeps lives under run/ of this tree:
# the database in run/data, the apps on a btrfs file system in the loop
# file run/apps.img mounted at run/apps. Control is expected at the Unix
# socket run/control.sock; until something listens there the daemon
# redials every 2 seconds. Stop it with Ctrl-C. The daemon itself also
# places its sockets under /run/vennic/node and the in-container tool at
# /usr/lib/vennic/bin/vennic-app, as on a real node.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VENNIC_BUILD_DIR:-build}
if [[ -z ${VENNIC_BUILD_DIR:-} ]]; then bash scripts/build.sh; fi

install -D -m 0755 "$build/cmd/app/vennic-app" /usr/lib/vennic/bin/vennic-app

run=$PWD/run
mkdir -p "$run/data" "$run/apps"
if ! mountpoint -q "$run/apps"; then
  if [[ ! -f $run/apps.img ]]; then
    truncate -s 8G "$run/apps.img"
    mkfs.btrfs -q "$run/apps.img"
  fi
  mount -o loop "$run/apps.img" "$run/apps"
fi

cat > "$run/node.yml" <<YAML
node-id: local
control-url: unix:$run/control.sock
data-dir: $run/data
apps-dir: $run/apps
YAML

exec "$build/cmd/node/vennic-node" serve --config "$run/node.yml"
