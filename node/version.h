// The node program's version text: "dev" until the program stores its own
// at start. Heartbeats, the container label and the after-upgrade pass
// read it. Safe for concurrent use.
#pragma once

#include <string>

namespace vennic::node {

std::string Version();
void SetVersion(std::string version);

}  // namespace vennic::node
