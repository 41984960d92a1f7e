#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libyaml-cpp-dev libboost1.81-dev
  libssl-dev openssl libarchive-dev libre2-dev libfmt-dev libcli11-dev
  libspng-dev libicu-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real programs the tests drive
  golang-go golang-github-hashicorp-yamux-dev
  btrfs-progs nftables podman runc openssh-client util-linux passwd
  chromium
  curl
  tar gzip unzip zip libarchive-tools iproute2 procps coreutils
)
# the anchor of the static file server's benchmark
packages+=(nginx-light)

if [ "$(id -u)" -ne 0 ]; then
  echo "error: run as root (apt-get install needs it)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
