#!/usr/bin/env bash
# Builds the three programs and runs a node daemon on this host, in the
# foreground, as root. Everything it keeps lives under run/ of this tree:
# the configuration run/node.yml, the database in run/data, the apps on a
# btrfs file system in the loop file run/apps.img mounted at run/apps.
# Control is expected at the Unix socket run/control.sock; until something
# listens there the daemon redials every 2 seconds. Stop it with Ctrl-C.
# The daemon itself also places its sockets and its raw view of the apps
# under /run/vennic/node and the in-container tool at
# /usr/lib/vennic/bin/vennic-app, as on a real node.
#
# VENNIC_BUILD_DIR: use the programs of that build instead of building.
# VENNIC_METRICS_ADDR: the metrics listener (default 127.0.0.1:9101; empty
# for none).
#
# bash scripts/run-node.sh --clean, once the daemon has stopped, unmounts
# what the script and the daemon mounted, releases the loop device and
# removes run/ and the in-container tool it installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VENNIC_BUILD_DIR:-build}
run=$PWD/run
tool=/usr/lib/vennic/bin/vennic-app
# Containers run the fully static vennic-app: a sanitizer build's own one
# needs the sanitizers' runtimes, so there the copy it builds apart is taken.
app=$build/cmd/app/vennic-app
if [[ -f $build/static-app/cmd/app/vennic-app ]]; then app=$build/static-app/cmd/app/vennic-app; fi
say() { echo "==> $*" >&2; }

# Whether a version text is below major.minor, as the pre-flight compares
# (a text that does not parse is too old).
older_than() {  # older_than <version> <major> <minor>
  local major=${1%%.*} rest=${1#*.}
  local minor=${rest%%.*}
  [[ $1 == *.* && $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 0
  (( major < $2 || (major == $2 && minor < $3) ))
}

# The daemon's pre-flight checks of podman and its runtime, in their words,
# before the build rather than after it: the daemon stops there when they fail.
warn_runtime() {
  local runtime out name word version
  read -r name word version _ <<<"$(podman --version 2>/dev/null | head -n 1)" || true
  if [[ $name == podman && $word == version ]] && older_than "${version%%-*}" 4 5; then
    say "warning: vennic requires podman >= 4.5 for idmapped rootfs mounts, found ${version%%-*}." \
      "The daemon will stop at this check; see docs/node-yml.md"
  fi
  if ! runtime=$(podman info --format '{{.Host.OCIRuntime.Path}}' 2>/dev/null); then
    say "warning: cannot resolve the OCI runtime via podman info"
    return
  fi
  out=$("$runtime" --version 2>/dev/null | head -n 1) || true
  read -r name word version _ <<<"$out" || true
  if [[ $name != crun || $word != version || -z $version ]]; then
    say "warning: unexpected crun --version output: \"$out\"; crun 1.29 or later is required as podman's runtime." \
      "The daemon will stop at this check; see docs/node-yml.md for how to install crun"
    return
  fi
  if older_than "${version%%-*}" 1 29; then
    say "warning: vennic requires crun >= 1.29 for idmapped rootfs mounts, found ${version%%-*}." \
      "The daemon will stop at this check; see docs/node-yml.md for how to install crun"
  fi
}

clean() {
  if [[ -x $build/cmd/node/vennic-node ]] && "$build/cmd/node/vennic-node" status --json >/dev/null 2>&1; then
    echo "error: vennic-node is still running; stop it first" >&2
    exit 1
  fi
  if [[ -f $run/apps.img ]]; then
    # Every mount of the image (run/apps and the daemon's raw view of it),
    # deepest first; the loop device is released with the last one.
    for dev in $(losetup -n -O NAME -j "$run/apps.img"); do
      findmnt -rn -o TARGET -S "$dev" | sort -r | while read -r target; do
        umount "$(printf '%b' "$target")"
      done
      losetup -d "$dev" 2>/dev/null || true
    done
  fi
  if [[ -f $app ]] && cmp -s "$app" "$tool"; then
    rm -f "$tool"
    rmdir -p --ignore-fail-on-non-empty "$(dirname "$tool")" 2>/dev/null || true
  fi
  rm -rf "$run"
  say "removed run/, its mounts and its loop device"
}

if [[ ${1:-} == --clean ]]; then
  clean
  exit 0
fi
if [[ $# -gt 0 ]]; then
  echo "error: unknown argument $1 (the only one is --clean)" >&2
  exit 1
fi

bash scripts/install-deps.sh run
warn_runtime
if [[ -z ${VENNIC_BUILD_DIR:-} ]]; then
  say "building vennic-node, vennic-app and vennic in build/ (the first build takes a while)"
  bash scripts/build.sh
fi

install -D -m 0755 "$app" "$tool"

mkdir -p "$run/data" "$run/apps"
if ! mountpoint -q "$run/apps"; then
  if [[ ! -f $run/apps.img ]]; then
    truncate -s 8G "$run/apps.img"
    mkfs.btrfs -q "$run/apps.img" >/dev/null
  fi
  mount -o loop "$run/apps.img" "$run/apps"
fi
say "apps on btrfs: run/apps.img (8 GiB, sparse) mounted at run/apps"

metrics=${VENNIC_METRICS_ADDR-127.0.0.1:9101}
cat > "$run/node.yml" <<YAML
node-id: local
control-url: unix:$run/control.sock
data-dir: $run/data
apps-dir: $run/apps
YAML
if [[ -n $metrics ]]; then echo "listen-metrics: $metrics" >> "$run/node.yml"; fi

say "starting vennic-node with run/node.yml; Ctrl-C stops it"
"$build/cmd/node/vennic-node" serve --config "$run/node.yml" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$daemon" && status=0 || status=$?
  kill -0 "$daemon" 2>/dev/null || break
done
trap - INT TERM
say "vennic-node ended with status $status; run/apps stays mounted for the next run." \
  "To unmount it and remove run/: bash scripts/run-node.sh --clean"
exit "$status"
