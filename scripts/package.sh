#!/usr/bin/env bash
# Builds the Debian package vennic-node from this tree: the three programs
# optimised (scripts/build.sh, in build/), the entry wrappers, the systemd
# units, the sysusers, tmpfiles and sudoers entries, the bash completion and
# a commented /etc/vennic/node/node.yml, into build-pkg/vennic-node_<version>_<arch>.deb
# (the path is printed last).
#
# VENNIC_BUILD_DIR: take the programs of that Release build instead of
# building. VENNIC_PACKAGE_DIR: where the package goes (default build-pkg).
#
# Made with dpkg-deb from the files under packaging/ rather than with CPack:
# the maintainer scripts, the conffiles and the library dependencies
# (dpkg-shlibdeps) are then plain files and one command each, and the build
# needs no install rules of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VENNIC_BUILD_DIR:-build}
out=${VENNIC_PACKAGE_DIR:-build-pkg}
if [[ -z ${VENNIC_BUILD_DIR:-} ]]; then bash scripts/build.sh; fi
for p in cmd/node/vennic-node cmd/app/vennic-app cmd/agent/vennic; do
  [[ -x $build/$p ]] || { echo "error: $build/$p is missing: build the programs first" >&2; exit 1; }
done

version=$(sed -n 's/.*kRelease = "\(.*\)";.*/\1/p' base/version.h)
arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/stage
rm -rf "$stage"

lib=$stage/usr/lib/vennic/bin
install -d "$lib" "$stage/usr/bin"
install -m 0755 -s "$build/cmd/node/vennic-node" "$build/cmd/app/vennic-app" "$build/cmd/agent/vennic" "$lib/"
install -m 0755 packaging/bin/vennic-enter packaging/bin/vennic-shell "$lib/"
# On PATH: the host tool, and the daemon it runs as "vennic node".
ln -s ../lib/vennic/bin/vennic "$stage/usr/bin/vennic"
ln -s ../lib/vennic/bin/vennic-node "$stage/usr/bin/vennic-node"

# Under /usr: Debian 13's /lib is a link to it, and dpkg loses track of
# files shipped through such a link.
install -D -m 0644 packaging/systemd/vennic-node.service "$stage/usr/lib/systemd/system/vennic-node.service"
install -D -m 0644 packaging/systemd/vennic-app@.service "$stage/usr/lib/systemd/system/vennic-app@.service"
install -D -m 0644 packaging/systemd/vennic-firewall.service "$stage/usr/lib/systemd/system/vennic-firewall.service"
install -D -m 0644 packaging/sysusers.conf "$stage/usr/lib/sysusers.d/vennic-node.conf"
install -D -m 0644 packaging/tmpfiles.conf "$stage/usr/lib/tmpfiles.d/vennic-node.conf"
install -D -m 0440 packaging/sudoers "$stage/etc/sudoers.d/vennic-node"
install -D -m 0644 packaging/node.yml "$stage/etc/vennic/node/node.yml"
comp=$stage/usr/share/bash-completion/completions
install -D -m 0644 packaging/bash-completion/vennic "$comp/vennic"
ln -s vennic "$comp/vennic-node"
ln -s vennic "$comp/vennic-app"
doc=$stage/usr/share/doc/vennic-node
install -D -m 0644 docs/node-yml.md "$doc/node-yml.md"
install -m 0644 README.md "$doc/README.md"

# vennic-node and vennic need only libraries that Debian 12 and 13 name the
# same, vennic-app none at all: the package installs on both.
cmake -DREADELF=readelf "-DPROGRAMS=$lib/vennic-node;$lib/vennic" "-DSTATIC=$lib/vennic-app" \
  -P cmake/libraries_check.cmake >/dev/null

# The libraries the programs link, as Debian names them (vennic-app links none).
shl=$(mktemp -d)
trap 'rm -rf "$shl"' EXIT
mkdir -p "$shl/debian"
printf 'Source: vennic-node\n\nPackage: vennic-node\nArchitecture: any\n' > "$shl/debian/control"
libs=$(cd "$shl" && dpkg-shlibdeps -O "$lib/vennic-node" "$lib/vennic" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

install -d "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@SHLIBS@/$libs/" \
  packaging/debian/control > "$stage/DEBIAN/control"
# Every file under /etc is the operator's once installed.
(cd "$stage" && find etc -type f | sed 's|^|/|' | sort) > "$stage/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "packaging/debian/$s" "$stage/DEBIAN/$s"; done

deb=$out/vennic-node_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
rm -rf "$stage"
echo "$deb"
