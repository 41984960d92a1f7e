// Archives of a directory tree, written as they are produced.
//
// The tree is walked depth-first in lexical order, by descriptor and without
// following any link: directories, regular files with their content and
// symbolic links as links go into the archive; devices, pipes and sockets
// are left out. The walk is iterative with a few descriptors open whatever
// the depth (see TreeWalk); a zip, which keeps every name until its
// central directory, refuses an entry name longer than a host path (4096
// bytes) instead. A failure ends the archive at once without its closing
// parts (tar end marker, gzip trailer, zip central directory), so a reader
// finds it damaged rather than short but valid.
//
// No shared state: any number of archives may be written at once. The tree
// must not change meanwhile (archive read-only snapshots).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "homefs/homefs.h"

namespace vennic::archive {

// The archive kind: "zip" is a zip archive; every other text, the empty one
// included, is a gzip-compressed tar archive.
class Format {
 public:
  Format() = default;
  Format(std::string text) : text_(std::move(text)) {}  // NOLINT
  Format(const char* text) : text_(text) {}              // NOLINT

  const std::string& text() const { return text_; }
  bool IsZip() const { return text_ == "zip"; }
  // "zip" for zip, "tar.gz" for every other format.
  std::string Ext() const { return IsZip() ? "zip" : "tar.gz"; }

 private:
  std::string text_;
};

// Archives the tree under dir.Path(). The subvolume part is a host path the
// caller trusts; the relative part (such as "home/app" inside a snapshot)
// belongs to the app and is opened without following any link, so a link
// planted in its place is refused instead of archived through.
Status Write(const homefs::Dir& dir, const Format& format, Writer& out);

// Archives the tree under a directory the caller trusts as a whole.
Status Write(std::string_view dir, const Format& format, Writer& out);

}  // namespace vennic::archive
