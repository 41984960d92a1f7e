// Use in tests of the host tool that need an account the host does not have.

#include "cmd/agent/testing/account.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/namespaces.h"

namespace vennic::hosttool::testing {

std::optional<std::string> WithAccount(const std::string& scratch, const std::string& passwd_line,
                                       const std::function<void()>& fn) {
  if (::geteuid() != 0) return "needs root for a private mount namespace";
  Status st = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    auto copy = testsupport::OverlayCopy("/etc/passwd", scratch);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    std::ofstream(*copy, std::ios::app) << passwd_line << "\n";
    fn();
  });
  if (!st.ok()) return "cannot make a mount namespace: " + st.error().message();
  return std::nullopt;
}

}  // namespace vennic::hosttool::testing
