// Confined file access inside app homes.
//
// The app owns its home and may change anything in it at any moment while
// the node, running as root, reads and writes there. Every access therefore
// goes through a Service that resolves paths only beneath an open handle on
// the home (see base/confined.h): links are followed while they stay inside, one
// that leads out makes the access fail, and a link planted where the home
// itself is expected is refused. Paths given by control pass the path rules
// first: relative, no "..", not a managed directory, not a reserved
// temporary name. Files are replaced atomically through a temporary file in
// the same directory and a rename.
//
// A Service holds only its refusal error and is safe for concurrent use;
// each call opens and closes its own handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/confined.h"

namespace vennic::homefs {

// An app home: the subvolume on the host and the home relative to it.
struct Dir {
  std::string Subvolume;
  std::string Rel;
  // The two joined into one host path.
  std::string Path() const;
};

// "file" or "dir".
inline constexpr std::string_view kFileTypeFile = "file";
inline constexpr std::string_view kFileTypeDir = "dir";

using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct FileInfo {
  std::string path;
  std::string type;  // kFileTypeFile or kFileTypeDir
  int64_t size = 0;
  FileTime modified{};
  std::string mime;  // StatFile only; empty for directories
};

struct Listing {
  std::string path;
  std::vector<FileInfo> files;
  bool truncated = false;
};

// JSON records for the control link (keys in the order above; "mime" only
// when set).
Json ToJSON(const FileInfo& f);
Json ToJSON(const Listing& l);
// RFC 3339 in the local zone with as many fraction digits as needed.
std::string FormatFileTime(FileTime t);

// A regular file of a home, open for reading; a failed read names the path
// as ReadFile's does. Reads the file as it is at each read, up to its end.
class FileReader final : public Reader {
 public:
  FileReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  UniqueFd fd_;
  std::string path_;
};

inline constexpr size_t kMaxListing = 500;
inline constexpr size_t kSniffLen = 512;
// A temporary file left this long unchanged belongs to a write that was cut
// off (the daemon killed mid-upload): nothing will rename or remove it, and
// the path rules keep everyone else from doing so.
inline constexpr auto kStaleTempAge = std::chrono::hours(1);

class Service {
 public:
  // err_invalid is the error every refusal wraps.
  explicit Service(Error err_invalid) : err_invalid_(std::move(err_invalid)) {}

  // A handle on the home (O_PATH): the subvolume is opened as given, the
  // home beneath it is created when missing and opened without following
  // any link. For the node's own files, whose paths it builds itself.
  Result<UniqueFd> OpenRoot(const Dir& dir) const;
  // Reads a regular file beneath an open home, refusing one above cap.
  Result<std::string> ReadCapped(int root, std::string_view path, size_t cap) const;

  Result<std::string> ReadFile(const Dir& dir, std::string_view path) const;
  // ReadFile as a stream: the same checks and refusals, then the content
  // as it is read rather than held whole.
  Result<FileReader> OpenFile(const Dir& dir, std::string_view path) const;
  Result<std::string> ReadFileMax(const Dir& dir, std::string_view path, size_t cap) const;
  // mode 0 means 0644; see ApplyModeRule.
  Status WriteFile(const Dir& dir, std::string_view path, std::string_view content,
                   uint32_t mode) const;
  Status WriteFileFrom(const Dir& dir, std::string_view path, Reader& in, uint32_t mode) const;
  bool FileExists(const Dir& dir, std::string_view path) const;
  Status DeleteFile(const Dir& dir, std::string_view path) const;
  Status MoveFile(const Dir& dir, std::string_view path, std::string_view target) const;
  Status MakeDir(const Dir& dir, std::string_view path) const;
  Result<FileInfo> StatFile(const Dir& dir, std::string_view path) const;
  Result<Listing> ListFiles(const Dir& dir, std::string_view path) const;
  // Extracts a plain tar stream; returns the cleaned paths of written files.
  Result<std::vector<std::string>> ExtractTar(const Dir& dir, Reader& in) const;

  // The path rules: the cleaned relative path, or a refusal.
  Result<std::string> SafeRel(std::string_view path) const;

 private:
  // Writes name in the directory open at parent through a temporary file
  // and a rename; shown is the path for messages.
  Status ReplaceFileIn(int parent, std::string_view name, std::string_view shown, Reader& in,
                       uint32_t mode) const;
  Status ReplaceFile(int root, const std::string& clean, Reader& in, uint32_t mode) const;
  Result<std::string> ReadRegular(int root, std::string_view path, size_t cap,
                                  bool refuse_larger) const;
  // Opens path beneath root for reading; anything but a regular file is
  // refused.
  Result<UniqueFd> OpenRegularFile(int root, std::string_view path, struct stat* st) const;
  Error MapDiskFull(const Error& err) const;

  Error err_invalid_;
};

// 0 gives 0644; else the permission bits with owner read/write added and
// group/other write removed; set-id and sticky bits are dropped.
uint32_t ApplyModeRule(uint32_t mode);

// The elements of a path between its "/" characters, empty ones included.
std::vector<std::string_view> SplitPath(std::string_view path);

// Removes, in the directory open at dirfd, the temporary files a write
// marked and left (IsMarkedTemp) that have not changed for kStaleTempAge; a
// tenant's file of such a name is never one. Best effort: failures are
// ignored.
void RemoveStaleTemps(int dirfd);

// True when a listing hides the entry at this relative path.
bool IsHidden(std::string_view rel);

// The MIME type of a file: by the extension of its last element, else by
// sniffing its first bytes ("application/octet-stream" when it is not a
// regular file or cannot be opened).
std::string DetectMime(int root, std::string_view path);

}  // namespace vennic::homefs
