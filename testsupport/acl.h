// Test helper: a path's POSIX access ACL as getfacl would print it, short
// and with numeric ids, so a test can say what a list holds and not only
// that one exists.
#pragma once

#include <string>

namespace vennic::testsupport {

// The entries joined by ",", e.g.
// "user::rwx,user:1065536:--x,group::r-x,group:998:---,mask::r-x,other::r-x";
// "" when the path has no access ACL, "error: ..." when it cannot be read.
std::string AccessACL(const std::string& path);

}  // namespace vennic::testsupport
