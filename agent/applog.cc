#include "agent/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"

namespace vennic::agent {

namespace {

// Renames from over to. The file that `to` named is released on another
// thread: freeing a large file's pages can wait for their writeback, and
// the writer of the log must not.
int RenameOver(const std::string& from, const std::string& to) {
  UniqueFd replaced(::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  int rc = ::rename(from.c_str(), to.c_str());
  int e = errno;
  if (replaced) std::thread([fd = std::move(replaced)]() mutable { fd.Reset(); }).detach();
  errno = e;
  return rc;
}

}  // namespace

std::string FormatStamp(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

AppLog::AppLog(std::string filename, int64_t rotate_bytes)
    : filename_(std::move(filename)), rotate_bytes_(rotate_bytes) {}

AppLog::~AppLog() { Close(); }

Status AppLog::Open() {
  MutexLock lock(mu_);
  return OpenLocked();
}

Status AppLog::OpenLocked() {
  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0 && st.st_size > rotate_bytes_)
    RenameOver(filename_, filename_ + ".old");  // a failure is ignored here
  UniqueFd fd(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return Error::Sys("open " + filename_, errno);
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat " + filename_, errno);
  fd_ = std::move(fd);
  size_ = st.st_size;
  return Ok();
}

// Moves the full file aside and continues in a fresh one. On any failure the
// log ends up closed, never holding a descriptor that was given up.
Status AppLog::RotateLocked() {
  if (RenameOver(filename_, filename_ + ".old") != 0) {
    int e = errno;
    fd_.Reset();
    return Error::Sys("rotate " + filename_, e);
  }
  Status st = OpenLocked();
  if (!st.ok()) fd_.Reset();
  return st;
}

Status AppLog::WriteLocked(std::string_view bytes) {
  size_t written = 0;
  int err = WriteAll(fd_.get(), bytes, &written);
  size_ += static_cast<decltype(size_)>(written);
  if (err != 0) return Error::Sys("write " + filename_, err);
  return Ok();
}

Status AppLog::Write(std::string_view bytes) {
  size_t end = bytes.size();
  return WriteRecords(bytes, std::span<const size_t>(&end, 1));
}

Status AppLog::WriteRecords(std::string_view data, std::span<const size_t> ends) {
  MutexLock lock(mu_);
  size_t begin = 0;  // start of the records not yet written
  size_t prev = 0;   // end of the last record looked at
  for (size_t end : ends) {
    if (!fd_) return Ok();
    int64_t pending = static_cast<int64_t>(prev - begin);
    if (size_ + pending + static_cast<int64_t>(end - prev) > rotate_bytes_) {
      VN_TRY(WriteLocked(data.substr(begin, prev - begin)));
      begin = prev;
      VN_TRY(RotateLocked());
    }
    prev = end;
  }
  if (!fd_) return Ok();
  return WriteLocked(data.substr(begin, prev - begin));
}

void AppLog::Close() {
  MutexLock lock(mu_);
  fd_.Reset();
}

TimestampWriter::TimestampWriter(std::shared_ptr<AppLog> log) : log_(std::move(log)) {}

void TimestampWriter::Stamp(std::string_view line) {
  out_ += stamp_;
  out_ += line;
  ends_.push_back(out_.size());
}

Status TimestampWriter::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  time_t now = ::time(nullptr);
  if (now != stamp_time_) {
    stamp_time_ = now;
    stamp_ = FormatStamp(now) + " ";
  }
  out_.clear();
  ends_.clear();
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) break;
    size_t len = static_cast<const char*>(nl) - bytes.data() + 1;
    if (buf_.empty()) {
      Stamp(bytes.substr(0, len));
    } else {
      buf_.append(bytes.data(), len);
      Stamp(buf_);
      buf_.clear();
    }
    bytes.remove_prefix(len);
  }
  buf_.append(bytes);
  if (buf_.size() > kMaxPartialLine) {
    Stamp(buf_);
    buf_.clear();
  }
  if (ends_.empty()) return Ok();
  return log_->WriteRecords(out_, ends_);
}

}  // namespace vennic::agent
