#!/usr/bin/env bash
# Installs the Debian packages of the named groups, or of all of them when
# none is named:
#   build  what building the three programs needs (compiler, CMake, the
#          libraries' headers, googletest's headers, which configuring asks
#          for, and dpkg-dev for the package);
#   run    the host programs a running node drives;
#   test   what the tests and the benchmarks need besides: the fuzzing
#          compiler, the reference yamux peer's Go, the browser, the tools
#          the tests drive, debootstrap for the package test,
#          systemd-nspawn and jq for the boot test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

build=(
  build-essential g++ cmake ninja-build pkg-config git dpkg-dev
  libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev libboost1.81-dev
  libssl-dev libarchive-dev libre2-dev libfmt-dev libcli11-dev
  libspng-dev libicu-dev
  libgtest-dev libgmock-dev googletest
)
run=(
  btrfs-progs nftables podman slirp4netns systemd util-linux mount passwd
  procps bash coreutils
)
test=(
  clang libclang-rt-14-dev libbenchmark-dev
  golang-go golang-github-hashicorp-yamux-dev
  sqlite3 openssl runc openssh-client chromium curl debootstrap
  tar gzip unzip zip libarchive-tools iproute2
  # the boot test: the box that boots the package, and the JSON of its
  # stand-in control
  systemd-container jq
  # the shell of the app in the empty root that vennic-app is tested in
  busybox-static
  # the anchor of the static file server's benchmark
  nginx-light
)

groups=("$@")
if [[ ${#groups[@]} -eq 0 ]]; then groups=(build run test); fi
packages=()
for g in "${groups[@]}"; do
  case $g in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "error: unknown group $g (build, run or test)" >&2; exit 1 ;;
  esac
done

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
