/*
 * Runs test code on a thread with namespaces of its own, and gives that code steps for setting up
 * mounts and loopback. The steps act on the calling thread's namespaces, so they belong inside the
 * function handed to RunInNamespaces.
 */
#include "testsupport/namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vennic::testsupport {

Status RunInNamespaces(int flags, const std::function<void()>& fn) {
  Status result;
  std::thread t([&] {
    // unshare with these flags moves the calling thread alone; the rest of the process keeps its
    // namespaces.
    if (::unshare(flags) != 0) {
      result = Error::Sys("unshare", errno);
      return;
    }
    // A new mount namespace copies the old one's shared mounts, which would still pass changes
    // back to the host, so this must come before fn.
    if ((flags & CLONE_NEWNS) && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = Error::Sys("make mounts private", errno);
      return;
    }
    fn();
  });
  t.join();
  return result;
}

Result<std::string> OverlayCopy(const std::string& dir, const std::string& scratch) {
  std::string copy = scratch + "/copy" ;
  // Slashes become underscores to make one flat name: /etc with scratch /tmp/s is copied to
  // /tmp/s/copy_etc.
  for (char c : dir) copy += (c == '/' ? '_' : c);
  std::string cmd = "cp -a '" + dir + "' '" + copy + "'";
  if (std::system(cmd.c_str()) != 0) return Errorf("cannot copy {}", dir);
  if (::mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Error::Sys("bind " + copy + " over " + dir, errno);
  }
  return copy;
}

Status MountTmpfs(const std::string& path, long size) {
  std::string opts = "size=" + std::to_string(size);
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    return Error::Sys("mount tmpfs on " + path, errno);
  }
  return Ok();
}

Status LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    // SIOCSIFFLAGS sets the whole flag word, so IFF_UP is added to the flags just read.
    ifr.ifr_flags |= IFF_UP;
    rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::Sys("bring lo up", err);
  return Ok();
}

}  // namespace vennic::testsupport
