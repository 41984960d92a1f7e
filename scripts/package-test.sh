#!/usr/bin/env bash
# Installs the vennic-node package into a clean Debian 13 root made with
# debootstrap (scripts/debian-root.sh), in a chroot inside a private mount
# and PID namespace, checks what it installed (files, conffiles, accounts
# and group, directories, the units with systemd-analyze verify, the sudo
# rule with a stand-in podman, the login shell, bash completion), then
# removes and purges it and checks that nothing of it is left but the
# accounts and group.
#
# bash scripts/package-test.sh [package.deb]   (default: build one with
# scripts/package.sh). Needs root and Debian's mirror: the root and the
# packages it fetched are kept in ${VENNIC_PACKAGE_CACHE:-build-pkg/cache},
# so later runs fetch little. Skips, saying why, only where debootstrap is
# missing or the mirror cannot be reached.
set -euo pipefail
cd "$(dirname "$0")/.."

mirror=${VENNIC_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${VENNIC_PACKAGE_CACHE:-build-pkg/cache}
say() { echo "==> $*" >&2; }

if [[ ${1:-} != --in-namespace ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "error: run as root" >&2; exit 1; }
  if ! command -v debootstrap >/dev/null; then
    echo "package test skipped: debootstrap is not installed" >&2
    exit 0
  fi
  if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/trixie/Release"; then
    echo "package test skipped: the Debian mirror $mirror cannot be reached" >&2
    exit 0
  fi
  deb=${1:-}
  if [[ -z $deb ]]; then deb=$(bash scripts/package.sh | tail -n 1); fi
  deb=$(realpath "$deb")
  mkdir -p "$cache/archives/partial"
  cache=$(realpath "$cache")
  bash scripts/debian-root.sh "$cache" >/dev/null
  status=0
  unshare --mount --pid --fork --propagation private \
    env VENNIC_PACKAGE_CACHE="$cache" VENNIC_DEBIAN_MIRROR="$mirror" bash "$0" --in-namespace "$deb" || status=$?
  # The namespace and its mounts are gone: only the root's files are left.
  rm -rf --one-file-system "$cache/root"
  exit "$status"
fi

deb=$2
root=$cache/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$cache/trixie-minbase.tar"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# sudo looks up the host's name: the root's own file answers it.
echo "127.0.1.1 $(hostname)" >> "$root/etc/hosts"
cp "$deb" "$root/tmp/vennic-node.deb"

in_root() {
  chroot "$root" /usr/bin/env -i LC_ALL=C DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
apt_get() { in_root apt-get -qq -o Acquire::Retries=3 -o Dpkg::Use-Pty=0 "$@"; }

source scripts/checks.sh
# Every path of the root but the package manager's own records, logs, the
# shadow tools' backups ("/etc/passwd-"), what sudo and systemd-analyze keep
# in /run and the kernel's file systems, with its mode and owner.
listing() {
  in_root find / \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /var/cache -o \
    -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path '/etc/*-' -o -path /run/sudo -o -path /run/systemd \) -prune -o \
    -printf '%M %u:%g %p\n' | sort
}

say "installing what the package depends on"
apt_get update
apt_get satisfy -y --no-install-recommends "$(dpkg-deb -f "$deb" Depends)" >/dev/null
# A stand-in podman where sudo's secure_path looks first: it prints how the
# entry program called it.
printf '#!/bin/sh\necho podman "$@"\n' > "$root/usr/local/bin/podman"
chmod 0755 "$root/usr/local/bin/podman"
listing > "$cache/before.txt"
pwck_before=$(in_root pwck -r 2>&1 || true)

say "installing the package"
in_root dpkg -i /tmp/vennic-node.deb >/dev/null

for p in vennic-node vennic-app vennic vennic-enter vennic-shell; do
  check "/usr/lib/vennic/bin/$p is an executable owned by root" \
    in_root sh -c "test -x /usr/lib/vennic/bin/$p && test \$(stat -c %U:%a /usr/lib/vennic/bin/$p) = root:755"
done
for p in vennic vennic-node; do
  expect "/usr/bin/$p leads to /usr/lib/vennic/bin/$p" "/usr/lib/vennic/bin/$p" in_root readlink -f "/usr/bin/$p"
done
expect "nothing under the directories that Debian 13 links into /usr" "" \
  in_root sh -c "dpkg-query -L vennic-node | grep -E '^/(lib|lib64|bin|sbin)/'"
expect "conffiles" $'/etc/sudoers.d/vennic-node\n/etc/vennic/node/node.yml' \
  in_root sh -c "dpkg-query -W -f='\${Conffiles}\n' vennic-node | awk 'NF { print \$1 }' | sort"
expect "the shipped node.yml parses and asks for control-url" \
  "error: control-url is required: where this node dials control, e.g. 127.0.0.1:2930" in_root vennic-node serve
check "the sudoers files parse" in_root visudo -c
expect "/etc/sudoers.d/vennic-node is root's, mode 0440" "root:440" in_root stat -c %U:%a /etc/sudoers.d/vennic-node
expect "the group vennic-apps, outside every container's ids" "65536" \
  in_root sh -c "getent group vennic-apps | cut -d: -f3"
for u in vennic-proxy vennic-control; do
  expect "the system account $u" "/usr/sbin/nologin" in_root sh -c "getent passwd $u | cut -d: -f7"
done
check "vennic-shell is a login shell" in_root grep -qx /usr/lib/vennic/bin/vennic-shell /etc/shells
expect "directory modes" $'711 /var/lib/vennic/node\n755 /run/vennic/node/app' \
  in_root stat -c '%a %n' /var/lib/vennic/node /run/vennic/node/app
# The template as an instance the daemon would start.
cp "$root/usr/lib/systemd/system/vennic-app@.service" "$root/tmp/vennic-app@0a1b2c3d4e5f.service"
expect "systemd-analyze verify" "" \
  in_root systemd-analyze verify /usr/lib/systemd/system/vennic-node.service /usr/lib/systemd/system/vennic-firewall.service \
  /tmp/vennic-app@0a1b2c3d4e5f.service
# An app starts only once the node's firewall is loaded, and never without
# it; the firewall loads after the app slice its rules name.
deps() {  # deps <unit> <key>: the unit names of every <key>= line, sorted
  in_root sed -n "s/^$2=//p" "/usr/lib/systemd/system/$1" | tr ' ' '\n' | sed '/^$/d' | sort
}
expect "vennic-app@ requires the firewall" "vennic-firewall.service" deps vennic-app@.service Requires
expect "vennic-app@ starts after the firewall, the daemon and the network" \
  $'network-online.target\nvennic-firewall.service\nvennic-node.service' deps vennic-app@.service After
expect "vennic-firewall starts after the app slice" 'system-vennic\x2dapp.slice' deps vennic-firewall.service After
# A failed start is tried again at a calm pace, with no limit to run out.
expect "vennic-node retries every 15 s without a start limit" $'0\non-failure\n15s' \
  in_root sh -c 'for k in StartLimitIntervalSec Restart RestartSec; do sed -n "s/^$k=//p" /usr/lib/systemd/system/vennic-node.service; done'
expect "vennic-firewall loads the daemon's copy of its rules" "/usr/sbin/nft -f /var/lib/vennic/node/firewall.nft" \
  in_root sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/vennic-firewall.service

# The entry path of an app account, made as the daemon makes one.
in_root groupadd --gid 1065536 web
in_root useradd --no-create-home --home-dir /run/vennic/node/apps-raw/0a1b2c3d4e5f/home/app \
  --shell /usr/lib/vennic/bin/vennic-shell --uid 1065536 --gid 1065536 --groups vennic-apps --comment "vennic app" web \
  2>/dev/null  # it warns that the uid lies above UID_MAX, as app uids do
in_root useradd --no-create-home --shell /bin/sh outsider
expect "an app account enters its own container through sudo" \
  "podman exec --interactive --env TERM=xterm vennic-app-0a1b2c3d4e5f /bin/sh -lc echo hi" \
  in_root runuser -u web -- sudo -n /usr/lib/vennic/bin/vennic-enter xterm -c "echo hi"
expect "an account outside vennic-apps may not" "sudo: a password is required" \
  in_root runuser -u outsider -- sudo -n /usr/lib/vennic/bin/vennic-enter xterm -c "echo hi"
expect "the login shell asks the node which app it serves" \
  "vennic: cannot identify app: cannot reach vennic daemon at /run/vennic/node/app/vennic.sock: dial unix /run/vennic/node/app/vennic.sock: connect: no such file or directory" \
  in_root runuser -u web -- /usr/lib/vennic/bin/vennic-shell -c true
in_root userdel web
in_root userdel outsider

# Completion as bash does it: the words so far, the cursor on the last.
complete_words() {  # complete_words <program> <word...>
  in_root env PATH=/usr/sbin:/usr/bin:/usr/lib/vennic/bin bash -c '
    source "/usr/share/bash-completion/completions/$1" || exit 1
    complete -p "$1" >/dev/null || exit 1
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _vennic_complete
    echo "${COMPREPLY[*]}"' complete "$@"
}
expect "completion: vennic-node <tab>" "serve status" complete_words vennic-node vennic-node ""
expect "completion: vennic-node serve --<tab>" "--help --config" complete_words vennic-node vennic-node serve --
expect "completion: vennic n<tab>" "node" complete_words vennic vennic n
expect "completion: vennic node s<tab>, asked of vennic-node" "serve status" complete_words vennic vennic node s
expect "completion: vennic-app dep<tab>" "deploy" complete_words vennic-app vennic-app dep

say "removing the package"
apt_get remove -y vennic-node >/dev/null
check "the programs are gone" in_root sh -c '! test -e /usr/lib/vennic && ! test -e /usr/bin/vennic'
check "the units are gone" in_root sh -c '! ls /usr/lib/systemd/system/vennic-* 2>/dev/null'
check "vennic-shell is no login shell any more" in_root sh -c '! grep -q vennic-shell /etc/shells'
check "the conffiles stay until purged" in_root test -f /etc/vennic/node/node.yml
check "the sudoers files parse" in_root visudo -c

say "purging the package"
apt_get purge -y vennic-node >/dev/null
check "dpkg no longer knows the package" in_root sh -c '! dpkg-query -W vennic-node'
check "dpkg's database is consistent" in_root sh -c 'test -z "$(dpkg --audit)"'
check "apt's view is consistent" in_root apt-get check
check "the sudoers files parse" in_root visudo -c
check "the accounts and group stay" in_root getent group vennic-apps
expect "the user database is as consistent as before" "$pwck_before" in_root sh -c 'pwck -r 2>&1 || true'
listing > "$cache/after.txt"
expect "no path left that was not there before" "" diff "$cache/before.txt" "$cache/after.txt"

if [[ $failures -gt 0 ]]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
