#!/usr/bin/env bash
# Makes, once, the clean Debian 13 root that the package and boot tests
# start from: debootstrap --variant=minbase trixie from Debian's mirror, kept
# as a tar file in the cache directory with the packages it fetched. Prints
# the tar file's path last.
#
# bash scripts/debian-root.sh <cache directory>. Needs root and the mirror
# (VENNIC_DEBIAN_MIRROR, default http://deb.debian.org/debian) the first
# time only.
set -euo pipefail

cache=$1
mirror=${VENNIC_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=$cache/trixie-minbase.tar
if [[ ! -f $base ]]; then
  echo "==> making a Debian 13 root with debootstrap (minbase; a few minutes, once)" >&2
  mkdir -p "$cache/archives/partial"
  rm -rf "$cache/debootstrap"
  debootstrap --variant=minbase --cache-dir="$(realpath "$cache/archives")" trixie "$cache/debootstrap" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
  tar -C "$cache/debootstrap" -cf "$base.tmp" .
  mv "$base.tmp" "$base"
  rm -rf "$cache/debootstrap"
fi
echo "$base"
