// A parser of OpenSSH authorized_keys entries.
//
// An entry is one line: optional options, the key type, the key body in
// base64 and an optional comment. Options are a comma-separated list of
// names, some with a value in double quotes (command="echo \"hi\"",
// from="10.0.0.0/8"); they end at the first blank outside quotes. The key
// body is decoded and checked against the type it names: its wire form must
// hold exactly the fields of that type (plain, security-key and certificate
// types alike), with elliptic-curve points on their curve.
//
// The functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace vennic::ssh {

struct AuthorizedKey {
  // Each option as written, e.g. `no-pty` or `command="uptime"`.
  std::vector<std::string> options;
  // The key type named on the line, equal to the type inside the blob.
  std::string type;
  // The decoded key body (the key in SSH wire form).
  std::string blob;
  std::string comment;
};

// Parses the first entry of text; blank lines and comment lines ("#")
// before it are skipped. Text with no entry fails with "no key found".
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// Parses a single line as an entry (no line skipping; a trailing "\r" or
// surrounding blanks are ignored).
Result<AuthorizedKey> ParseAuthorizedKeyLine(std::string_view line);

// Checks a decoded key blob and gives the key type it names.
Result<std::string> ParsePublicKeyBlob(std::string_view blob);

// True for the key type names an authorized_keys line may start with.
bool IsKeyType(std::string_view name);

}  // namespace vennic::ssh
