/*
 * Reads the binary value of the access-list extended attribute and prints it as text. After a
 * 4-byte header, which is skipped, come 8-byte little-endian entries of tag, permission bits and
 * id; each becomes one item, in stored order.
 */
#include "testsupport/acl.h"

#include <endian.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vennic::testsupport {

std::string AccessACL(const std::string& path) {
  char buf[4096];
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) return errno == ENODATA ? "" : std::string("error: ") + std::strerror(errno);
  // A whole value is 4 + 8k bytes: 28 holds three entries, while 30 is refused because 26 is no
  // multiple of 8.
  if (n < 4 || (n - 4) % 8 != 0) return "error: " + std::to_string(n) + " bytes is no access list";
  std::string out;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    uint16_t tag, perm;
    uint32_t id;
    std::memcpy(&tag, buf + at, sizeof tag);
    std::memcpy(&perm, buf + at + 2, sizeof perm);
    std::memcpy(&id, buf + at + 4, sizeof id);
    tag = le16toh(tag);
    perm = le16toh(perm);
    id = le32toh(id);
    std::string entry;
    switch (tag) {
      case 0x01: entry = "user:"; break;
      case 0x02: entry = "user:" + std::to_string(id); break;
      case 0x04: entry = "group:"; break;
      case 0x08: entry = "group:" + std::to_string(id); break;
      case 0x10: entry = "mask:"; break;
      case 0x20: entry = "other:"; break;
      default: entry = "tag" + std::to_string(tag) + ":" + std::to_string(id);
    }
    // Closes the id field, empty or not: "user:" becomes "user::" and "user:998" becomes
    // "user:998:".
    entry += ':';
    entry += (perm & 4) ? 'r' : '-';
    entry += (perm & 2) ? 'w' : '-';
    entry += (perm & 1) ? 'x' : '-';
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace vennic::testsupport
