// Test helper: runs a function on a thread of its own that has left the
// host's mount and/or network namespace, so a test can mount, change /etc
// or load firewall rules without touching the host. Mounts made inside stay
// private (propagation is switched off first). Programs the function starts
// inherit the thread's namespaces.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace vennic::testsupport {

// flags: CLONE_NEWNS, CLONE_NEWNET or both. Fails (without running fn) when
// the namespaces cannot be made, e.g. without privilege.
Status RunInNamespaces(int flags, const std::function<void()>& fn);

// Inside a private mount namespace: bind-mounts a copy of dir (made under
// scratch) over dir itself. Gives the copy's path.
Result<std::string> OverlayCopy(const std::string& dir, const std::string& scratch);

// Mounts a fresh tmpfs of size bytes at path (inside a private mount namespace).
Status MountTmpfs(const std::string& path, long size);

// Brings the loopback interface up (inside a new network namespace).
Status LoopbackUp();

}  // namespace vennic::testsupport
