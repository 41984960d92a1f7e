// The version text of the running node program. The program stores it once
// before it runs any command; until then it reads "dev". Heartbeats, the
// container recipe's "vennic.version" label and the after-upgrade pass read
// it. Safe for concurrent use.
#pragma once

#include <string>

namespace vennic::node {

std::string Version();
void SetVersion(std::string text);

}  // namespace vennic::node
