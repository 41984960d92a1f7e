// The SSH key writer: the node's managed block of an account's
// ".ssh/authorized_keys".
//
// The node owns only the block between the BEGIN and END lines below; lines
// that somebody else added outside it survive every rewrite, except lines
// for keys that the block now holds (a key is the same key when its type and
// key body are, whatever options or comment go with it). The block always
// ends the file.
//
// Service holds no state; it is safe for concurrent use, but one account's
// file must not be rewritten by two callers at once (callers keep such
// writes apart).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/error.h"

namespace vennic::ssh {

inline constexpr std::string_view kBeginLine =
    "# BEGIN vennic-managed keys -- edits inside this block are overwritten";
inline constexpr std::string_view kEndLine = "# END vennic-managed keys";

// The largest ".ssh/authorized_keys" the writer reads; the app owns the
// file, and real ones stay far below this.
inline constexpr size_t kMaxAuthorizedKeysSize = 4 << 20;

// The error of a ".ssh" that is not a directory.
inline const Error ErrSSHNotDirectory = Error::Shared(".ssh must be a directory");

// Checks every key text as an authorized_keys entry; the first that does
// not parse fails with "invalid ssh key %q: %s". An empty list is valid.
Status ValidateKeys(const std::vector<std::string>& keys);

// The new file content: the present content without the old block, without
// blank lines and without lines for keys given now, then the block with the
// first line of each given key (blank ones left out).
std::string MergeAuthorizedKeys(std::string_view present, const std::vector<std::string>& keys);

class Interface {
 public:
  virtual ~Interface() = default;
  // Rewrites the managed block of ".ssh/authorized_keys" beneath home (the
  // account's home, opened confined); account names the account for the
  // record only.
  virtual Status WriteAuthorizedKeys(const ConfinedDir& home, const std::string& account,
                                     const std::vector<std::string>& keys) = 0;
};

class Service : public Interface {
 public:
  // The file is replaced through a temporary file and a rename, keeping the
  // owner and mode of the file it replaces (a new file gets 0644), so a
  // full disk or quota never leaves a truncated file behind.
  Status WriteAuthorizedKeys(const ConfinedDir& home, const std::string& account,
                             const std::vector<std::string>& keys) override;
};

}  // namespace vennic::ssh
