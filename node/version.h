// The version text of the running daemon. The program stores it once before
// it runs any command; heartbeats, the container label and the after-upgrade
// pass read it.
#pragma once

#include <string>

namespace vennic::node {

// "dev" until SetVersion is called. Safe for concurrent use.
std::string Version();
void SetVersion(std::string text);

}  // namespace vennic::node
