// What the host tool asks of the machine it runs on: who runs it, its
// environment, the user database, its terminal, the search path, and
// replacing itself with another program. Tests give their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "system/users/users.h"

namespace vennic::hosttool {

class Host {
 public:
  virtual ~Host() = default;

  virtual uid_t EffectiveUID() const = 0;
  // The value of an environment variable; empty when it is not set.
  virtual std::string Getenv(const std::string& name) const = 0;
  virtual std::optional<users::User> LookupUID(int64_t uid) const = 0;
  // Whether the descriptor is a terminal.
  virtual bool IsTerminal(int fd) const = 0;
  // See LookPath below.
  virtual Result<std::string> LookPath(const std::string& name) const = 0;
  // Replaces this process with the program at path, with argv and env (our
  // own environment when env is null). Returns only when that failed: the
  // system's error.
  virtual Status Exec(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>* env) = 0;

  virtual Writer& Out() = 0;
  virtual Writer& Err() = 0;
};

// This process on this machine.
Host& SystemHost();

// The first executable regular file called name in the directories of
// "PATH"; a name with a slash is checked as it is. Directories given
// relative to the working directory (an empty element among them) are not
// searched. Fails with: exec: "<name>": executable file not found in $PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace vennic::hosttool
