/*
 * Streams a directory tree as a zip or a gzip-compressed pax tar into a Writer, using libarchive
 * for the format. Control runs from Write, which opens the directory and configures libarchive, to
 * TreeWriter, which walks the tree and emits a header and, for regular files, the content of each
 * entry. Bytes come back out of libarchive through Sink::Write, a callback that shares its error
 * state with the walk. The order matters: setup, open, headers each followed by their own data,
 * then close, and a failed walk must silence the sink before the close.
 */
#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/confined.h"
#include "base/fd.h"

namespace vennic::archive {

namespace {


// Upper bound of one read, so memory use does not follow file size: a file of 600 KiB is read in
// steps of at most 256, 256 and 88 KiB.
constexpr size_t kCopyBuf = 256 * 1024;
// The longest zip entry name: a path the host can still open (PATH_MAX).
constexpr size_t kMaxZipName = 4096;

// Hands libarchive's output to the Writer. After the first failure (of the
// Writer or of the walk) it drops everything: no closing part can reach the
// output. It never reports a failure to libarchive itself, which then always
// winds down cleanly and releases its compressors; the walk checks err after
// each step instead.
struct Sink {
  Writer* out = nullptr;
  // Set without err when the walk itself failed, since that error is returned directly; err holds
  // only what the Writer reported.
  bool failed = false;
  std::optional<Error> err;

  static la_ssize_t Write(struct archive*, void* self, const void* buf, size_t n) {
    auto* s = static_cast<Sink*>(self);
    if (s->failed) return static_cast<la_ssize_t>(n);
    auto st = s->out->Write(std::string_view(static_cast<const char*>(buf), n));
    if (!st.ok()) {
      s->failed = true;
      s->err = st.error();
    }
    return static_cast<la_ssize_t>(n);
  }
};

struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// Borrows the archive and the sink, which must outlive it. The buffers and name caches are kept
// across entries, so one instance serves one walk on one thread.
class TreeWriter {
 public:
  TreeWriter(struct archive* a, Sink* sink, bool zip) : a_(a), sink_(sink), zip_(zip) {}

  // Writes a directory's header before descending, so parents precede their children in the
  // archive. Leaving a directory therefore needs no work. The first error ends the walk.
  Status WalkDir(int rootfd, std::string_view shown) {
    TreeWalk walk(rootfd, std::string(shown));
    for (;;) {
      VN_ASSIGN_OR_RETURN(TreeWalk::Step step, walk.Next());
      if (step == TreeWalk::Step::kEnd) return Ok();
      if (step == TreeWalk::Step::kLeave) continue;
      const int dirfd = walk.dir();
      const std::string& name = walk.name();
      const std::string& rel = walk.path();
      struct stat st {};
      // Links are not followed here, so a symbolic link is stored as a link and its target is
      // never read in its place.
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::Sys(fmt::format("lstat {}", rel), errno);
      }
      if (S_ISLNK(st.st_mode)) {
        VN_TRY(FitsZip(rel, walk.depth()));
        VN_ASSIGN_OR_RETURN(std::string target, ReadLink(dirfd, name, rel));
        VN_TRY(Header(rel, st, target));
      } else if (S_ISDIR(st.st_mode)) {
        // One buffer for every directory's name: they grow with the depth.
        dir_name_.assign(rel);
        dir_name_ += '/';
        VN_TRY(FitsZip(dir_name_, walk.depth()));
        VN_ASSIGN_OR_RETURN(UniqueFd sub,
                            OpenBeneath(dirfd, name, O_RDONLY | O_DIRECTORY, true));
        // The metadata is taken again from the opened descriptor: the name may point to another
        // directory since the first stat, and the header must describe the one that is walked.
        VN_ASSIGN_OR_RETURN(st, Fstat(sub.get(), rel));
        VN_TRY(Header(dir_name_, st, {}));
        VN_TRY(walk.Descend(std::move(sub)));
      } else if (S_ISREG(st.st_mode)) {
        VN_TRY(FitsZip(rel, walk.depth()));
        // Without O_NONBLOCK, a FIFO swapped in after the stat would block the open until a writer
        // appears; O_NOCTTY keeps a terminal from becoming the controlling one.
        VN_ASSIGN_OR_RETURN(UniqueFd fd,
                            OpenBeneath(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, true));
        // The size in the header and the byte count given to Content both come from this stat, so
        // they agree even if the file changed after the first one.
        VN_ASSIGN_OR_RETURN(st, Fstat(fd.get(), rel));
        if (!S_ISREG(st.st_mode)) continue;  // replaced by a special file meanwhile
        VN_TRY(Header(rel, st, {}));
        VN_TRY(Content(fd.get(), st.st_size, rel));
      }
      // Devices, pipes and sockets are left out.
    }
  }

 private:
  static Result<std::string> ReadLink(int dirfd, const std::string& name, std::string_view rel) {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
      if (n < 0) return Error::Sys(fmt::format("readlink {}", rel), errno);
      // readlinkat cuts a long target silently, so a full buffer may mean truncation. A 255-byte
      // target fits the first 256 bytes; one of 256 fills them and is read again with 512.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // A zip keeps every name until its central directory at the end, and
  // its names cannot be longer than a path the host can open: a deeper
  // tree is refused, not held in memory level by level.
  Status FitsZip(const std::string& name, size_t depth) const {
    // The limit is inclusive and counts the slash appended to directory names: 4096 bytes pass,
    // 4097 are refused. Tar output has no such check.
    if (!zip_ || name.size() <= kMaxZipName) return Ok();
    return Errorf("cannot archive {}... as zip: it lies {} levels deep, and a zip entry name "
                  "may have at most {} bytes",
                  name.substr(0, 64), depth + 1, kMaxZipName);
  }

  // The Writer's error comes first, because libarchive was told that the write succeeded and knows
  // nothing of it.
  Error Failed(std::string_view what) {
    if (sink_->err) return *sink_->err;
    const char* e = archive_error_string(a_);
    return Errorf("{}: {}", what, e != nullptr ? e : "unknown error");
  }

  // Caches misses too: an id without a name, or whose lookup failed, keeps an empty string and is
  // not looked up again. Header then stores just the number. Map nodes do not move, so the
  // returned reference stays valid as the cache grows.
  const std::string& UserName(uid_t uid) {
    auto [it, fresh] = users_.try_emplace(uid);
    if (fresh) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(4096);
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        it->second = found->pw_name;
      }
    }
    return it->second;
  }

  const std::string& GroupName(gid_t gid) {
    auto [it, fresh] = groups_.try_emplace(gid);
    if (fresh) {
      struct group gr {};
      struct group* found = nullptr;
      std::vector<char> buf(4096);
      if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        it->second = found->gr_name;
      }
    }
    return it->second;
  }

  Status Header(const std::string& name, const struct stat& st, const std::string& target) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    if (!e) return Error::New("cannot allocate an archive entry");
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), st.st_mode);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    if (const auto& u = UserName(st.st_uid); !u.empty()) {
      archive_entry_copy_uname(e.get(), u.c_str());
    }
    if (const auto& g = GroupName(st.st_gid); !g.empty()) {
      archive_entry_copy_gname(e.get(), g.c_str());
    }
    // Rounds to the nearest whole second, halves upward: 10.5 s becomes 11, 10.499999999 s stays
    // 10.
    time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    archive_entry_set_mtime(e.get(), mtime, 0);
    if (S_ISLNK(st.st_mode)) {
      archive_entry_copy_symlink(e.get(), target.c_str());
      // No data follows a link or a directory, so the size from stat, which is not zero for them,
      // must not reach the header.
      archive_entry_set_size(e.get(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      archive_entry_set_size(e.get(), 0);
    } else {
      archive_entry_set_size(e.get(), st.st_size);
    }
    // libarchive's codes grow more negative with severity, so a mere warning still lets the entry
    // through.
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return Failed("write header " + name);
    if (sink_->err) return *sink_->err;
    return Ok();
  }

  // Copies exactly the size promised in the header. Bytes appended meanwhile are ignored, while an
  // early end of file is an error, since the entry could not be completed truthfully.
  Status Content(int fd, off_t size, std::string_view rel) {
    if (!buf_) buf_.reset(new char[kCopyBuf]);
    off_t left = size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<off_t>(left, kCopyBuf));
      ssize_t n = ReadRetrying(fd, buf_.get(), want);
      if (n < 0) return Error::Sys(fmt::format("read {}", rel), errno);
      if (n == 0) return Errorf("read {}: the file shrank while it was archived", rel);
      const char* p = buf_.get();
      size_t todo = static_cast<size_t>(n);
      // libarchive may take less than it was offered, so the rest is offered again from where it
      // stopped.
      while (todo > 0) {
        la_ssize_t w = archive_write_data(a_, p, todo);
        if (w < 0) return Failed(fmt::format("write {}", rel));
        if (sink_->err) return *sink_->err;
        p += w;
        todo -= static_cast<size_t>(w);
      }
      left -= n;
    }
    return Ok();
  }

  struct archive* a_;
  Sink* sink_;
  bool zip_;
  std::string dir_name_;
  std::unique_ptr<char[]> buf_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Each call runs only if the one before succeeded, so the message read at the end belongs to the
// first failure.
Status Setup(struct archive* a, const Format& format) {
  int r;
  if (format.IsZip()) {
    r = archive_write_set_format_zip(a);
    if (r == ARCHIVE_OK) r = archive_write_zip_set_compression_deflate(a);
    if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(a, 4096);
  } else {
    r = archive_write_add_filter_gzip(a);
    if (r == ARCHIVE_OK) r = archive_write_set_format_pax_restricted(a);
  }
  // The last block is not padded: the output ends where the archive ends.
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a, 1);
  if (r != ARCHIVE_OK) {
    const char* e = archive_error_string(a);
    return Errorf("cannot set up the archive writer: {}", e != nullptr ? e : "unknown error");
  }
  return Ok();
}

}  // namespace

Status Write(const homefs::Dir& dir, const Format& format, Writer& out) {
  VN_ASSIGN_OR_RETURN(UniqueFd sub, OpenTrustedDir(dir.Subvolume));
  VN_ASSIGN_OR_RETURN(UniqueFd root,
                      OpenBeneath(sub.get(), dir.Rel, O_RDONLY | O_DIRECTORY, true));
  sub.Reset();

  std::unique_ptr<struct archive, WriteFree> a(archive_write_new());
  if (!a) return Error::New("cannot allocate an archive writer");
  VN_TRY(Setup(a.get(), format));
  Sink sink;
  sink.out = &out;
  // The sink's address is registered here, so it must stay in place until the archive is closed.
  if (archive_write_open(a.get(), &sink, nullptr, &Sink::Write, nullptr) != ARCHIVE_OK) {
    if (sink.err) return *sink.err;
    const char* e = archive_error_string(a.get());
    return Errorf("cannot start the archive: {}", e != nullptr ? e : "unknown error");
  }
  TreeWriter tree(a.get(), &sink, format.IsZip());
  Status walked = tree.WalkDir(root.get(), dir.Path());
  if (!walked.ok()) {
    // Leave the archive unfinished: the sink now drops everything, so
    // closing the writer (which releases its compressors) cannot put an end
    // marker, trailer or central directory on the output.
    sink.failed = true;
    archive_write_close(a.get());
    return walked;
  }
  // Closing flushes what is still buffered and writes the format's ending, so a Writer failure may
  // first appear here. The sink's error is checked separately, as close can succeed despite it.
  if (archive_write_close(a.get()) != ARCHIVE_OK || sink.err) {
    sink.failed = true;
    if (sink.err) return *sink.err;
    const char* e = archive_error_string(a.get());
    return Errorf("cannot finish the archive: {}", e != nullptr ? e : "unknown error");
  }
  return Ok();
}

Status Write(std::string_view dir, const Format& format, Writer& out) {
  return Write(homefs::Dir{std::string(dir), ""}, format, out);
}

}  // namespace vennic::archive
