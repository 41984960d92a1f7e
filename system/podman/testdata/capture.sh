#!/usr/bin/env bash
# Records real podman 4.3.1 output into this directory. Run as root:
#   unshare -m -n --propagation private bash capture.sh IMAGE.tar
# Inside its own mount and network namespaces it hides /run, /var/lib and
# /etc/cni/net.d under temporary file systems, keeps podman's storage in a
# temporary directory and runs containers with runc and no network, so
# nothing of the host changes.
# Each command leaves NAME.out, NAME.err and NAME.rc.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tarball=$1
S=$(mktemp -d)
cp "$tarball" "$S/image.tar"
tarball=$S/image.tar
for d in /run /var/lib /etc/cni/net.d; do mount -t tmpfs tmpfs "$d" || exit 1; done
P=(podman --root "$S/root" --runroot "$S/run" --storage-driver vfs --runtime runc
   --cgroup-manager cgroupfs --events-backend none --tmpdir "$S/tmp"
   --runtime-flag "root=$S/runc")
cleanup() { "${P[@]}" rm --all --force >/dev/null 2>&1; rm -rf "$S"; }
trap cleanup EXIT
cap() {
  local name=$1; shift
  "$@" >"$here/$name.out" 2>"$here/$name.err"
  echo $? >"$here/$name.rc"
  sed -i "s#$S#/var/lib/containers#g" "$here/$name.out" "$here/$name.err"
}
"${P[@]}" import "$tarball" localhost/vennic-workspace:0123456789ab >/dev/null
cap images "${P[@]}" images --format '{{.Repository}}:{{.Tag}}'
cap image_exists "${P[@]}" image exists localhost/vennic-workspace:0123456789ab
cap image_missing "${P[@]}" image exists localhost/vennic-workspace:ffffffffffff
cap create_from "${P[@]}" create --network none localhost/vennic-workspace:0123456789ab /bin/sleeper
cap create "${P[@]}" create --name vennic-app-0123456789ab --network none \
  --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 localhost/vennic-workspace:0123456789ab /bin/sleeper
"${P[@]}" start vennic-app-0123456789ab >/dev/null
cap names "${P[@]}" ps --format '{{.Names}}'
cap names_all "${P[@]}" ps --all --format '{{.Names}}'
cap start_times "${P[@]}" ps --format '{{.Names}}|{{.StartedAt}}'
cap stats "${P[@]}" stats --no-stream --format json
cap container_state "${P[@]}" container inspect vennic-app-0123456789ab --format '{{.State.Running}} {{index .Config.Labels "vennic.config"}}'
cap container_missing "${P[@]}" container inspect vennic-app-ffffffffffff --format '{{.State.Running}}'
cap exec "${P[@]}" exec --workdir / vennic-app-0123456789ab /bin/sleeper print
cap exec_missing "${P[@]}" exec --workdir / vennic-app-0123456789ab /bin/nonexistent
cap kill "${P[@]}" kill --signal HUP vennic-app-0123456789ab
cap rm_missing "${P[@]}" rm --force vennic-app-ffffffffffff
cap rmi_in_use "${P[@]}" rmi localhost/vennic-workspace:0123456789ab
