// Looks at processes through /proc.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vennic {

// Whether a member of the process group still runs. Members that have
// ended and only wait to be collected (zombies) do not count. Empty when
// /proc cannot be read, so the caller picks the safe answer.
std::optional<bool> GroupHasRunningMember(pid_t pgid);

}  // namespace vennic
