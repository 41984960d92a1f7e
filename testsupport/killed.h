// Use in tests of writers that must leave nothing behind a kill.
//
// Runs a step in a child process that the kernel kills (SIGSYS, through a
// seccomp filter) at its first rename system call: the state a daemon
// killed between a write's temporary file and its rename leaves. Call it
// while the test process runs no other thread of its own.
#pragma once

#include <functional>
#include <string>

namespace vennic::testing {

// Empty when fn ran in the child and was killed at a rename; else what
// happened instead.
std::string KilledAtRename(const std::function<void()>& fn);

}  // namespace vennic::testing
