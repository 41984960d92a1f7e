// Use in tests of the host tool that need an account the host does not have.
//
// Test helper: runs a function on a thread in a private mount namespace
// where /etc/passwd is a copy holding one more account, so that the
// programs it starts find that account in the user database.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vennic::hosttool::testing {

// passwd_line: the account's line, without its line end. scratch holds
// the copy. The reason why it cannot run fn, or nothing.
std::optional<std::string> WithAccount(const std::string& scratch, const std::string& passwd_line,
                                       const std::function<void()>& fn);

}  // namespace vennic::hosttool::testing
