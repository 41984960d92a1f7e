// Extraction of plain tar streams into an app home.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <memory>
#include <optional>

#include "base/quote.h"
#include "homefs/homefs.h"

namespace vennic::homefs {

namespace {

// Feeds libarchive from a Reader, keeping the reader's own error.
struct Source {
  Reader* in = nullptr;
  std::unique_ptr<char[]> buf{new char[kBufSize]};
  // Set when the reader fails, so that the caller gets that error and not a complaint about the
  // archive.
  std::optional<Error> err;
  static constexpr size_t kBufSize = 256 * 1024;

  // Returning 0 bytes tells libarchive the stream has ended. The buffer handed out is reused by
  // the next call.
  static la_ssize_t Read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<Source*>(self);
    auto n = s->in->Read({s->buf.get(), kBufSize});
    if (!n.ok()) {
      s->err = n.error();
      archive_set_error(a, EIO, "%s", n.error().what());
      return -1;
    }
    *out = s->buf.get();
    return static_cast<la_ssize_t>(*n);
  }
};

// The content of the current entry as a Reader.
class EntryReader : public Reader {
 public:
  EntryReader(struct archive* a, Source* src, const Error& invalid)
      : a_(a), src_(src), invalid_(invalid) {}
  Result<size_t> Read(std::span<char> buf) override {
    la_ssize_t r = archive_read_data(a_, buf.data(), buf.size());
    if (r >= 0) return static_cast<size_t>(r);
    // A failure of the input goes first: only damage in the archive itself is reported as an
    // invalid request.
    if (src_->err) return *src_->err;
    return Detailf(invalid_, "broken archive: {}", ErrorText(a_));
  }
  static std::string ErrorText(struct archive* a) {
    // libarchive may have no text, and a std::string must not be built from null.
    const char* e = archive_error_string(a);
    return e != nullptr ? e : "unknown error";
  }

 private:
  struct archive* a_;
  Source* src_;
  const Error& invalid_;
};

// The archive's own root entry ("./" or ".", as "tar -C dir -cf - ."
// writes it first) names the home itself: there is nothing to check or
// create for it.
bool NamesRoot(std::string_view name) {
  // "./" splits into "." and "" and is the root; ".ssh/" and ".." are not, and neither is an empty
  // name.
  if (!name.starts_with('.')) return false;
  for (std::string_view el : SplitPath(name)) {
    if (!el.empty() && el != ".") return false;
  }
  return true;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

// Entries are written as they are read, so files before a failing entry stay in the home although
// the list of them is lost. No decompression filter is enabled, so a gzip stream fails as a broken
// archive.
Result<std::vector<std::string>> Service::ExtractTar(const Dir& dir, Reader& in) const {
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error::New("cannot allocate an archive reader");
  archive_read_support_format_tar(a.get());
  Source src;
  src.in = &in;
  if (archive_read_open(a.get(), &src, nullptr, &Source::Read, nullptr) != ARCHIVE_OK) {
    if (src.err) return *src.err;
    return Detailf(err_invalid_, "broken archive: {}", EntryReader::ErrorText(a.get()));
  }

  std::vector<std::string> written;
  // Entries of one directory usually come together: keep its handle.
  std::string parent_path;
  UniqueFd parent;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Results down to ARCHIVE_WARN still deliver a usable entry; only worse ones end the
    // extraction.
    if (r < ARCHIVE_WARN) {
      if (src.err) return *src.err;
      return Detailf(err_invalid_, "broken archive: {}", EntryReader::ErrorText(a.get()));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    mode_t type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so it has to be recognised by its target.
    bool hardlink = archive_entry_hardlink(entry) != nullptr;
    if (type == AE_IFDIR && !hardlink) {
      if (NamesRoot(name)) continue;
      // Directories are not created, but a forbidden name still fails the whole extraction.
      VN_TRY(SafeRel(name));
      continue;
    }
    if (type != AE_IFREG || hardlink) {
      return Detailf(err_invalid_, "archive entry {} has an unsupported type", Quote(name));
    }
    VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(name));
    uint32_t mode = ApplyModeRule(static_cast<uint32_t>(archive_entry_perm(entry)));
    auto [dir_part, base] = SplitParent(clean);
    // The valid() test matters for a first file at the top level: its dir_part is "", which equals
    // the initial parent_path although no handle is open yet.
    if (!parent.valid() || parent_path != dir_part) {
      parent.Reset();
      VN_ASSIGN_OR_RETURN(parent, MkdirAllBeneath(root.get(), dir_part));
      parent_path = std::string(dir_part);
      RemoveStaleTemps(parent.get());
    }
    EntryReader content(a.get(), &src, err_invalid_);
    VN_TRY(ReplaceFileIn(parent.get(), base, clean, content, mode));
    // Moved last, because dir_part and base are views into clean.
    written.push_back(std::move(clean));
  }
  return written;
}

}  // namespace vennic::homefs
