#include "system/ssh/ssh.h"

#include <cerrno>
#include <set>

#include <sys/stat.h>

#include "base/quote.h"
#include "base/strings.h"
#include "system/ssh/authorized_keys.h"

namespace vennic::ssh {

namespace {

// A keys write takes milliseconds: a temporary file this old is a dead one's.
constexpr std::chrono::seconds kStaleKeysTempAge{60};

// What makes two lines the same key. A line that parses as an entry is
// known by its key blob, which names its type, whatever options and comment
// surround it; any other line by its first two blank-separated fields.
std::string KeyMaterial(std::string_view line) {
  auto parsed = ParseAuthorizedKeyLine(line);
  if (parsed.ok()) return std::string("\x01", 1) + parsed->blob;
  std::string_view rest = TrimSpace(line);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size() && fields.size() < 2) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\v' || rest[i] == '\f')) i++;
    size_t start = i;
    while (i < rest.size() && !(rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\v' || rest[i] == '\f')) i++;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() >= 2) return std::string(fields[0]) + " " + std::string(fields[1]);
  return std::string(rest);
}

// The line a key text contributes to the block: its first line, trimmed.
std::string_view BlockLine(std::string_view key) {
  key = TrimSpace(key);
  return key.substr(0, key.find('\n'));
}

}  // namespace

Status ValidateKeys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto parsed = ParseAuthorizedKey(key);
    if (!parsed.ok()) return Errorf("invalid ssh key {}: {}", Quote(key), parsed.error().message());
  }
  return Ok();
}

std::string MergeAuthorizedKeys(std::string_view present, const std::vector<std::string>& keys) {
  std::set<std::string> managed;
  for (const auto& key : keys) {
    std::string_view line = TrimSpace(BlockLine(key));
    if (!line.empty()) managed.insert(KeyMaterial(line));
  }
  std::string out;
  bool inside = false;
  while (true) {
    size_t nl = present.find('\n');
    std::string_view line = present.substr(0, nl);
    if (line.starts_with(kBeginLine)) {
      inside = true;
    } else if (line.starts_with(kEndLine)) {
      inside = false;
    } else if (!inside && !TrimSpace(line).empty() && !managed.contains(KeyMaterial(line))) {
      out.append(line);
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    present.remove_prefix(nl + 1);
  }
  out.append(kBeginLine);
  out.push_back('\n');
  for (const auto& key : keys) {
    std::string_view line = TrimSpace(BlockLine(key));
    if (line.empty()) continue;
    out.append(line);
    out.push_back('\n');
  }
  out.append(kEndLine);
  out.push_back('\n');
  return out;
}

Status Service::WriteAuthorizedKeys(const ConfinedDir& home, const std::string& /*account*/,
                                    const std::vector<std::string>& keys) {
  auto st = home.Lstat(".ssh");
  if (st.ok()) {
    if (!S_ISDIR(st->st_mode)) return Error::Detail(ErrSSHNotDirectory, ".ssh");
  } else if (st.error().Errno() == ENOENT) {
    auto made = home.Mkdir(".ssh", 0755);
    if (!made.ok() && made.error().Errno() != EEXIST) return made;
  } else {
    return st.error();
  }
  // Everything below goes through the directory itself, opened without
  // following a link, so swapping ".ssh" for a link meanwhile gains nothing.
  VN_ASSIGN_OR_RETURN(ConfinedDir ssh, home.OpenDir(".ssh", /*follow_final=*/false));
  std::string present;
  // The app owns the file: a FIFO or device in its place is refused rather
  // than waited on, and its size is bounded.
  auto read = ssh.ReadFile("authorized_keys", kMaxAuthorizedKeysSize);
  if (read.ok()) {
    present = std::move(*read);
  } else if (read.error().Errno() != ENOENT) {
    return read.error();
  }
  // What a write of the keys cut off by a kill left; one running beside
  // this (a route's and a reconcile's) keeps its own while it is young.
  (void)ssh.RemoveTempFiles("", kStaleKeysTempAge);
  ConfinedDir::WriteOptions opts;
  opts.mode = 0644;
  opts.keep_mode = true;
  opts.keep_owner = true;
  VN_TRY(ssh.WriteFileAtomic("authorized_keys", MergeAuthorizedKeys(present, keys), opts));
  if (::fchmod(ssh.fd(), 0755) != 0) return Error::Sys("cannot set the mode of " + ssh.path(), errno);
  return Ok();
}

}  // namespace vennic::ssh
