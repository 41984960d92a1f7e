#!/usr/bin/env bash
# Boots the vennic-node package under a real systemd and runs a node's life
# in it: a Debian 13 root (the package test's, with systemd, podman, crun,
# sshd and the rest added) booted with systemd-nspawn on a private network,
# a btrfs file system on a loop file bound in as the apps directory, and the
# end-to-end suite's Go control on a Unix socket bound in as control. It
# installs the package, starts the daemon, places an app and brings it up
# in a real podman container, logs in as the app's account over ssh,
# restarts the daemon, reboots the box with control held back and watches
# the app's port from the first moment its unit is active, and drives down,
# up and restart through control.
#
# Stand-ins only for what this machine cannot give: crun's version and the
# cgroup controllers (a wrapper at the runtime path containers.conf names
# answers --version as 1.29 and drops .linux.resources pids, memory and cpu
# from the bundle, logging each, before it runs Debian's crun: the box's
# cgroup tree has no controllers) and the image registry (the workspace
# image is the bare Debian 13 root, imported with podman import; it has
# none of the libraries of Debian 12's builds).
#
# bash scripts/boot-test.sh [package.deb]   (default: build one with
# scripts/package.sh). Needs root, Go with Debian's yamux sources, and
# Debian's mirror the first time: the roots are kept in
# ${VENNIC_PACKAGE_CACHE:-build-pkg/cache}. Skips, saying why, only where
# the box cannot be made or booted: no systemd-nspawn, no debootstrap or
# mirror for its root, no user namespaces. A box that does not boot for
# any other reason fails the test.
set -euo pipefail
cd "$(dirname "$0")/.."

mirror=${VENNIC_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${VENNIC_PACKAGE_CACHE:-build-pkg/cache}
work=${VENNIC_BOOT_DIR:-build-pkg/boot}
say() { echo "==> $*" >&2; }
skip() {
  echo "boot test skipped: $*" >&2
  exit 0
}

# What the box has beyond the bare root: the host programs a node drives,
# sshd and the tools the test itself runs inside (curl, jq for the crun
# stand-in). The package's own dependencies are added per run.
packages=(systemd systemd-sysv dbus podman crun conmon slirp4netns btrfs-progs nftables uidmap
  openssh-server openssh-client sudo curl jq procps iproute2 util-linux passwd mount)

if [[ ${1:-} != --in-namespace ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "error: run as root" >&2; exit 1; }
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (Debian's systemd-container)"
  command -v debootstrap >/dev/null || skip "debootstrap is not installed"
  unshare --user true 2>/dev/null || skip "this kernel makes no user namespaces, which the app containers need"
  if ! command -v go >/dev/null || [[ ! -d /usr/share/gocode/src/github.com/hashicorp/yamux ]]; then
    skip "Go or Debian's yamux sources (golang-github-hashicorp-yamux-dev) for the stand-in control are missing"
  fi
  if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/trixie/Release"; then
    skip "the Debian mirror $mirror cannot be reached"
  fi
  deb=${1:-}
  if [[ -z $deb ]]; then deb=$(bash scripts/package.sh | tail -n 1); fi
  deb=$(realpath "$deb")
  mkdir -p "$cache" "$work"
  cache=$(realpath "$cache")
  work=$(realpath "$work")
  # One run at a time in the box's directory.
  exec {lock}> "$work/lock"
  flock -n "$lock" || { echo "error: another boot test runs in $work" >&2; exit 1; }
  bash scripts/debian-root.sh "$cache" >/dev/null
  say "building the stand-in control"
  (cd e2e/testdata/control && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE="$work/gocache" \
    go build -o "$work/control" .)
  status=0
  unshare --mount --pid --fork --mount-proc --propagation private \
    env VENNIC_PACKAGE_CACHE="$cache" VENNIC_BOOT_DIR="$work" VENNIC_DEBIAN_MIRROR="$mirror" \
    bash "$0" --in-namespace "$deb" || status=$?
  # The namespace took its processes and mounts along: only files are left.
  rm -rf --one-file-system "$work/root" "$work/apps" "$work/apps.img" "$work/control.d"
  exit "$status"
fi

deb=$2
root=$work/root

# A chroot into dir for apt: the kernel's file systems, the package cache,
# the host's resolver (the mirror is the only host it reaches).
chroot_mounts() {  # chroot_mounts <dir>
  mount -t proc proc "$1/proc"
  mount --rbind /dev "$1/dev"
  mount -t tmpfs tmpfs "$1/run"
  mount --bind "$cache/archives" "$1/var/cache/apt/archives"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
}
chroot_umounts() {
  umount "$1/var/cache/apt/archives" "$1/run" "$1/proc"
  umount -R "$1/dev"
}
in_chroot() {  # in_chroot <dir> <command...>
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i LC_ALL=C DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
apt_in() {  # apt_in <dir> <apt-get arguments...>
  local dir=$1
  shift
  in_chroot "$dir" apt-get -qq -o Acquire::Retries=3 -o Dpkg::Use-Pty=0 "$@"
}

# The box's root, kept by its package list.
key=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-12)
boot_tar=$cache/trixie-boot-$key.tar
if [[ ! -f $boot_tar ]]; then
  say "adding systemd, podman and the rest to the Debian 13 root (once)"
  build=$cache/boot-build
  rm -rf "$build"
  mkdir -p "$build"
  tar -C "$build" -xf "$cache/trixie-minbase.tar"
  chroot_mounts "$build"
  apt_in "$build" update
  apt_in "$build" install -y --no-install-recommends "${packages[@]}" > "$cache/boot-build.log" 2>&1 ||
    { tail -n 20 "$cache/boot-build.log" >&2; exit 1; }
  chroot_umounts "$build"
  tar -C "$build" -cf "$boot_tar.tmp" .
  mv "$boot_tar.tmp" "$boot_tar"
  rm -rf "$build"
fi

say "preparing the box"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$boot_tar"
# The package's dependencies, as apt would satisfy them; nothing to fetch
# once the root has them.
chroot_mounts "$root"
apt_in "$root" satisfy -y --no-install-recommends "$(dpkg-deb -f "$deb" Depends)" >/dev/null
chroot_umounts "$root"
cp "$deb" "$root/root/vennic-node.deb"
# sudo looks up the box's name: its own file answers it.
echo vennic-boot > "$root/etc/hostname"
echo "127.0.1.1 vennic-boot" >> "$root/etc/hosts"

# The crun stand-in, at the path containers.conf names.
mkdir -p "$root/usr/local/libexec/boot-test"
cat > "$root/usr/local/libexec/boot-test/crun" <<'EOF'
#!/bin/sh
# Debian's crun, but answering --version as the release the node requires,
# and without the cgroup limits this box's controller-less tree cannot take.
if [ "${1:-}" = --version ]; then
  echo "crun version 1.29"
  echo "commit: boot-test stand-in for $(/usr/bin/crun --version | head -n 1)"
  echo "spec: 1.0.0"
  echo "+SYSTEMD +SELINUX +APPARMOR +CAP +SECCOMP +EBPF +YAJL"
  exit 0
fi
bundle=
prev=
for a in "$@"; do
  case $prev in --bundle | -b) bundle=$a ;; esac
  case $a in --bundle=*) bundle=${a#--bundle=} ;; esac
  prev=$a
done
config=$bundle/config.json
if [ -n "$bundle" ] && [ -f "$config" ]; then
  for r in pids memory cpu; do
    if jq -e ".linux.resources.$r" "$config" >/dev/null 2>&1; then
      echo "dropped .linux.resources.$r $(jq -c ".linux.resources.$r" "$config") from $config" >> /var/log/crun-stand-in.log
      jq "del(.linux.resources.$r)" "$config" > "$config.tmp" && mv "$config.tmp" "$config"
    fi
  done
fi
exec /usr/bin/crun "$@"
EOF
chmod 0755 "$root/usr/local/libexec/boot-test/crun"
cat > "$root/etc/containers/containers.conf" <<'EOF'
[engine]
runtime = "crun"

[engine.runtimes]
crun = ["/usr/local/libexec/boot-test/crun"]
EOF

# The watch of the app's port across a reboot: from the first moment the
# app's unit is active, a stranger's connection (the seconds it took to
# connect, 0.000000 when it never did) and root's request, 50 times.
cat > "$root/usr/local/libexec/boot-test/watch-port" <<'EOF'
#!/bin/sh
unit=$1 port=$2 out=/var/log/watch-port.log
: > "$out"
until systemctl is-active -q "$unit"; do sleep 0.05; done
echo "active" >> "$out"
i=0
while [ $i -lt 50 ]; do
  s=$(setpriv --reuid 4242 --regid 4242 --clear-groups curl -s -o /dev/null --max-time 0.5 -w '%{time_connect}' "http://127.0.0.1:$port/")
  rc=$?
  r=$(curl -s -o /dev/null --max-time 1 -w '%{http_code}' "http://127.0.0.1:$port/")
  echo "stranger-connected=$s exit=$rc root=$r" >> "$out"
  sleep 0.2
  i=$((i + 1))
done
echo "done" >> "$out"
EOF
chmod 0755 "$root/usr/local/libexec/boot-test/watch-port"

# The apps directory: btrfs on a loop file.
mkdir -p "$work/apps"
rm -f "$work/apps.img"
truncate -s 4G "$work/apps.img"
mkfs.btrfs -q "$work/apps.img"
mount -o loop "$work/apps.img" "$work/apps"

# Control, on a socket in a directory bound into the box.
mkdir -p "$work/control.d"
rm -f "$work/ctl.in" "$work/ctl.out"
mkfifo "$work/ctl.in" "$work/ctl.out"
"$work/control" "unix:$work/control.d/node.sock" < "$work/ctl.in" > "$work/ctl.out" 2> "$work/control.log" &
exec {to_control}> "$work/ctl.in" {from_control}< "$work/ctl.out"
call() {  # call <json command>: control's answer
  local line
  printf '%s\n' "$1" >&"$to_control"
  if ! IFS= read -r -t 330 line <&"$from_control"; then line='{"error":"control did not answer"}'; fi
  printf '%s\n' "$line"
}
call_ok() { [[ $(call "$1" | jq -r .ok) == true ]]; }
links() { call '{"op":"attempts"}' | jq .links; }
IFS= read -r -t 30 greeting <&"$from_control" || true
[[ $greeting == '{"ready":true}' ]] || { echo "error: the stand-in control did not start" >&2; cat "$work/control.log" >&2; exit 1; }
post() {  # post <route> <json body>: the body of the node's answer
  call "$(jq -nc --arg p "$1" --arg b "$(printf '%s' "$2" | base64 -w0)" \
    '{op: "request", method: "POST", path: $p, body: $b, timeout_ms: 300000}')" | jq -r '.body // "" | @base64d'
}

# The box: booted again after a reboot inside it (exit status 133), until
# it powers off.
run_box() {
  local rc
  while :; do
    rc=0
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 script -qaefc "$(printf '%q ' systemd-nspawn -D "$root" \
      --register=no --keep-unit --private-network \
      --system-call-filter='bpf keyctl add_key request_key' \
      --bind="$work/apps:/var/lib/vennic/node/apps" --bind="$work/control.d:/srv/control" \
      --bind-ro="$cache/trixie-minbase.tar:/srv/workspace.tar" -b)" "$work/console.log" \
      < /dev/null > /dev/null 2>&1 || rc=$?
    echo "$rc" >> "$work/box-exits"
    [[ $rc -eq 133 ]] || return 0
  done
}
# The box's systemd, as this namespace numbers it.
leader() {
  local p
  for p in $(pgrep -x systemd); do
    if grep -q $'^NSpid:\t[0-9]*\t1$' "/proc/$p/status" 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
in_box() {  # in_box <command...>: run in the box's namespaces, as root
  local pid
  pid=$(leader) || { echo "the box is not running" >&2; return 1; }
  nsenter -t "$pid" -m -u -i -n -p -C -r -w -- /usr/bin/env -i LC_ALL=C HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
wait_until() {  # wait_until <seconds> <command...>: true once the command succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [[ $SECONDS -lt $end ]] || return 1
    sleep 0.5
  done
}
systemd_version() { in_box systemctl --version | head -n 1 | cut -d ' ' -f 1,2; }
booted() { [[ $(in_box systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]; }
diagnose() {
  echo "---- the daemon's journal" >&2
  in_box journalctl -u vennic-node --no-pager -n 60 >&2 || true
  echo "---- the app's unit" >&2
  in_box journalctl -u "vennic-app@$id" --no-pager -n 30 >&2 || true
  echo "---- the app's container" >&2
  in_box podman logs --tail 30 "vennic-app-$id" >&2 || true
  echo "---- failed units" >&2
  in_box systemctl --failed --no-pager >&2 || true
  echo "---- console" >&2
  tail -n 30 "$work/console.log" >&2 || true
}
die() {
  echo "FAIL  $*"
  diagnose
  echo "boot test: stopped at a step the rest needs" >&2
  exit 1
}

source scripts/checks.sh
id=0a1b2c3d4e5f
name=web
port=10001
unit=vennic-app@$id
container=vennic-app-$id
url=http://127.0.0.1:$port/

page() { in_box curl -fsS --max-time 5 "$url" | grep -q "Nothing here yet"; }
page_as() { in_box runuser -u "$1" -- curl -fsS --max-time 5 "$url" | grep -q "Nothing here yet"; }
# How a stranger's connection to the port ends: "dropped" by the firewall
# (no connection, and no refusal either: something listens there).
stranger() {
  local took rc=0
  took=$(in_box setpriv --reuid 4242 --regid 4242 --clear-groups \
    curl -s -o /dev/null --max-time 3 -w '%{time_connect}' "$url") || rc=$?
  if [[ $took != 0.000000 ]]; then
    echo "connected"
  elif [[ $rc -eq 28 ]]; then
    echo "dropped"
  else
    echo "not connected, curl exit status $rc"
  fi
}
# The first lines of the port watch in which a stranger connected.
watched_connections() {
  grep -v -e '^active$' -e '^done$' -e '^stranger-connected=0.000000 ' "$root/var/log/watch-port.log" | head -n 3
}
inactive() { ! in_box systemctl is-active -q "$unit"; }
journal_has() { in_box journalctl -u vennic-node -o cat --no-pager | grep -q -- "$1"; }
main_pid() { in_box podman inspect --format '{{.State.Pid}}' "$container"; }
container_id() { in_box podman inspect --format '{{.Id}}' "$container"; }
cmdline() { in_box sh -c "xargs -0 < /proc/$1/cmdline"; }
ssh_in() {  # the app's account logs in with its key and runs a command
  in_box ssh -i /root/owner -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR "$name@127.0.0.1" "$1"
}
# In the container: its host name is the app's, its process 1 the supervisor.
landed=$'web\n/usr/bin/vennic agent'
where='cat /proc/sys/kernel/hostname; xargs -0 < /proc/1/cmdline'
sync_apps() {  # the registry mirror with the app, as control sends it on a new link
  post /v1/sync "$(jq -nc --arg id "$id" --arg name "$name" --argjson port "$port" --arg tag "$tag" \
    '{seq: 1, apps: [{id: $id, name: $name, port: $port, host: "boot-1", uid: 1065536, image_tag: $tag}]}')"
}
up_as_before() {  # <when>: the daemon, the app and the login as they were
  check "$1: the daemon is active" in_box systemctl is-active -q vennic-node
  check "$1: the app's unit is active" in_box systemctl is-active -q "$unit"
  check "$1: the app serves its page" wait_until 60 page
  expect "$1: a stranger is refused at the app's port" "dropped" stranger
  expect "$1: ssh lands in the app's container" "$landed" ssh_in "$where"
}

say "booting Debian 13 under systemd-nspawn"
rm -f "$work/box-exits" "$work/console.log"
run_box &
if ! wait_until 120 booted; then
  [[ -s $work/box-exits ]] && echo "systemd-nspawn ended with exit status $(tail -n 1 "$work/box-exits")" >&2
  die "systemd boots in the box"
fi
expect "the box's PID 1 is systemd 257" "systemd 257" systemd_version
expect "it is running" "running" in_box systemctl is-system-running

say "installing the package; starting the daemon"
in_box dpkg -i /root/vennic-node.deb >/dev/null || die "dpkg -i vennic-node.deb"
printf 'node-id: boot-1\ncontrol-url: unix:/srv/control/node.sock\n' > "$root/etc/vennic/node/node.yml"
in_box systemctl enable --now vennic-node >/dev/null 2>&1 || die "systemctl enable --now vennic-node"
call_ok '{"op":"wait_links","n":1,"timeout_ms":60000}' || die "the daemon reaches control"
echo "ok    the daemon reaches control"

# The workspace image: its tag is the hash of the recipe the daemon writes
# before it tries (and, without a registry, fails) to build it.
recipe=$root/var/lib/vennic/node/workspace/Containerfile
wait_until 60 test -s "$recipe" || die "the daemon writes the workspace recipe"
tag=localhost/vennic-workspace:$(sha256sum < "$recipe" | cut -c1-12)
wait_until 180 journal_has "Cannot prepare workspace base rootfs" ||
  die "the daemon's first build of the workspace image ends"
in_box podman import /srv/workspace.tar "$tag" >/dev/null || die "podman import of the workspace image"

say "placing the app and bringing it up"
expect "the first mirror is applied" '{"ok":true}' sync_apps
in_box ssh-keygen -q -t ed25519 -N '' -C owner@boot -f /root/owner || die "ssh-keygen"
pub=$(cat "$root/root/owner.pub")
expect "provision" '{"ok":true}' post /v1/provision "$(jq -nc --arg id "$id" --arg name "$name" \
  --argjson port "$port" --arg key "$pub" '{id: $id, name: $name, port: $port, ssh_keys: [$key], url: "https://web.boot.test"}')"
expect "up" '{"output":"deployed (container created and started)"}' post /v1/up "{\"name\":\"$name\"}"
check "the app's unit is active" in_box systemctl is-active -q "$unit"
check "the app's unit is enabled" in_box systemctl is-enabled -q "$unit"
pid=$(main_pid) || die "podman inspect $container"
expect "the container's main process is the supervisor" "/usr/bin/vennic agent" cmdline "$pid"
check "the supervisor is the package's vennic-app" in_box cmp "/proc/$pid/exe" /usr/lib/vennic/bin/vennic-app
check "the app serves its page to root" wait_until 60 page
check "the app serves its page to its own account" page_as "$name"
expect "a stranger is refused at the app's port" "dropped" stranger
check "the crun stand-in dropped the pids limit" grep -q 'dropped .linux.resources.pids' "$root/var/log/crun-stand-in.log"

# The login shell asks control, through the app socket, which app it serves
# and that its container be up: control's stand-in answers both.
call_ok "$(jq -nc --arg b "$(printf '{"name":"%s","url":"https://web.boot.test","port":%d,"message":"workspace ready"}' \
  "$name" "$port" | base64 -w0)" '{op: "relay_reply", status: 200, headers: {"Content-Type": "application/json"}, body: $b}')" ||
  die "control's relay answer"
expect "ssh with the app's key lands in its container" "$landed" ssh_in "$where"

say "restarting the daemon"
cid=$(container_id)
in_box systemctl restart vennic-node || die "systemctl restart vennic-node"
call_ok '{"op":"wait_links","n":2,"timeout_ms":60000}' || die "the daemon reaches control again"
expect "the mirror on the new link is applied" '{"ok":true}' sync_apps
expect "the container is the same" "$cid" container_id
expect "its supervisor is the same process" "$pid" main_pid
check "the app's unit stayed active" in_box systemctl is-active -q "$unit"
expect "ssh still lands in the container" "$landed" ssh_in "$where"

say "rebooting the box with control held back"
call_ok '{"op":"refuse","n":1000000}' || die "control's refusal"
cat > "$root/etc/systemd/system/watch-port.service" <<EOF
[Unit]
Description=boot test: who reaches $name's port from the first moment its unit is active
DefaultDependencies=no

[Service]
ExecStart=/usr/local/libexec/boot-test/watch-port $unit $port

[Install]
WantedBy=sysinit.target
EOF
in_box systemctl enable watch-port.service >/dev/null 2>&1 || die "enabling the port watch"
in_box systemctl reboot || true
wait_until 60 grep -qx 133 "$work/box-exits" || die "the box reboots"
wait_until 120 booted || die "the box boots again"
check "the watch saw the app's unit active" wait_until 120 grep -qx done "$root/var/log/watch-port.log"
expect "from the first moment the app's unit is active, no stranger connects to its port" "" watched_connections
check "the app served its page while control was away" grep -q 'root=200' "$root/var/log/watch-port.log"
check "the daemon kept dialling control while it refused" call_ok '{"op":"wait_attempts","n":4,"timeout_ms":60000}'
expect "control linked nothing while it refused" 2 links
call_ok '{"op":"refuse","n":0}' || die "control's return"
call_ok '{"op":"wait_links","n":3,"timeout_ms":60000}' || die "the daemon reaches control after the reboot"
expect "the mirror after the reboot is applied" '{"ok":true}' sync_apps
expect "the container after the reboot is the same" "$cid" container_id
up_as_before "after the reboot"

say "down, up and restart through control"
expect "down" '{"ok":true}' post /v1/down "{\"name\":\"$name\"}"
check "down stops the unit" inactive
expect "down disables the unit" "disabled" in_box systemctl is-enabled "$unit"
expect "down stops the container" "false" in_box podman inspect --format '{{.State.Running}}' "$container"
up=$(post /v1/up "{\"name\":\"$name\"}")
check "up answers without an error ($up)" test "$(jq -r '.err // ""' <<< "$up")" = ""
check "up starts the unit" in_box systemctl is-active -q "$unit"
check "up serves the page again" wait_until 60 page
before=$(main_pid)
expect "restart" '{"ok":true}' post /v1/restart "{\"name\":\"$name\"}"
check "restart leaves the unit active" in_box systemctl is-active -q "$unit"
check "restart starts a new supervisor" test "$before" != "$(main_pid)"
check "restart serves the page again" wait_until 60 page

if [[ $failures -gt 0 ]]; then diagnose; fi
say "powering the box off"
in_box systemctl poweroff || true
wait_until 60 sh -c "! pgrep -x systemd-nspawn" || echo "warning: the box did not power off; it ends with the test's namespace" >&2

if [[ $failures -gt 0 ]]; then
  echo "boot test: $failures check(s) failed" >&2
  exit 1
fi
echo "boot test: all checks passed"
