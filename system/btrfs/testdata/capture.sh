#!/usr/bin/env bash
# Records real btrfs-progs output into this directory, on a loop device in a
# private mount namespace. Run as root: unshare -m --propagation private bash capture.sh
# Each command leaves NAME.out (standard output), NAME.err (standard error)
# and NAME.rc (exit status); the temporary path is replaced by /apps.
set -u
here=$(cd "$(dirname "$0")" && pwd)
D=$(mktemp -d)
truncate -s 300M "$D/img"
LOOP=$(losetup -f --show "$D/img")
cleanup() { umount "$D/apps" 2>/dev/null; losetup -d "$LOOP"; rm -rf "$D"; }
trap cleanup EXIT
mkfs.btrfs -q "$LOOP" >/dev/null 2>&1
mkdir "$D/apps" && mount "$LOOP" "$D/apps"
M=$D/apps
cap() {
  local name=$1; shift
  "$@" >"$here/$name.out" 2>"$here/$name.err"
  echo $? >"$here/$name.rc"
  sed -i "s#$D##g" "$here/$name.out" "$here/$name.err"
}
squota() {
  python3 -c 'import fcntl,os,struct,sys
fd=os.open(sys.argv[1],os.O_RDONLY)
fcntl.ioctl(fd,0xc0109428,struct.pack("QQ",4,0))' "$1"
}
U=$(findmnt -no UUID --target "$M")
cap mode_off cat "/sys/fs/btrfs/$U/qgroups/mode"
cap qgroup_show_off btrfs qgroup show "$M"
btrfs subvolume create "$M/app" >/dev/null
cap show_plain btrfs subvolume show "$M/app"
cap rootid btrfs inspect-internal rootid "$M/app"
squota "$M"
cap mode_squota cat "/sys/fs/btrfs/$U/qgroups/mode"
btrfs qgroup create 1/1065536 "$M"
cap assign btrfs qgroup assign 0/256 1/1065536 "$M"
cap assign_again btrfs qgroup assign 0/256 1/1065536 "$M"
btrfs qgroup limit -e 2048M 1/1065536 "$M"
head -c 1048576 /dev/urandom >"$M/app/data"
sync
btrfs subvolume snapshot -r -i 1/1065536 "$M/app" "$M/snap" >/dev/null
cap show_snapshot btrfs subvolume show "$M/snap"
cap subvolume_list btrfs subvolume list "$M"
cap qgroup_show btrfs qgroup show "$M"
cap qgroup_show_raw btrfs qgroup show --raw "$M"
cap qgroup_show_pc btrfs qgroup show -pc "$M"
cap qgroup_show_pce btrfs qgroup show -pce --raw "$M"
cap destroy_busy btrfs qgroup destroy 1/1065536 "$M"
mkdir "$M/recv"
btrfs send -q "$M/snap" | btrfs receive "$M/recv" >/dev/null 2>&1
cap show_received btrfs subvolume show "$M/recv/snap"
cap stat_btrfs stat -f -c %T "$M"
cap stat_tmpfs stat -f -c %T /dev/shm
btrfs quota disable "$M"
btrfs quota enable "$M"
cap mode_qgroup cat "/sys/fs/btrfs/$U/qgroups/mode"
