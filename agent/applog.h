// The app log "log/app.log" in the app home: the time-stamped output of the
// app's build step and command, kept to one old generation ("app.log.old").
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace vennic::agent {

// The app log is moved to ".old" when it would grow past this size.
inline constexpr int64_t kLogRotateBytes = 10 * 1024 * 1024;
// An unfinished line longer than this is written out as it is.
inline constexpr size_t kMaxPartialLine = 64 * 1024;

// "2026-12-14 19:27:28" in the local zone.
std::string FormatStamp(time_t t);

// One open app log. Writes, rotation and closing are serialised by the log's
// own mutex, so the run loop may close it while a child's output is still
// being copied into it. Safe for concurrent use.
class AppLog {
 public:
  explicit AppLog(std::string filename, int64_t rotate_bytes = kLogRotateBytes);
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Moves a file already over the limit to ".old", then opens for appending.
  Status Open();
  // Writes the bytes as one record. Without an open file the bytes are taken
  // and dropped.
  Status Write(std::string_view bytes);
  // Writes whole records: ends[i] is the end offset of record i in data.
  // The file is rotated between records wherever the next record would take
  // it past the limit, so the result is the same as one Write per record.
  Status WriteRecords(std::string_view data, std::span<const size_t> ends);
  // Closes the file; later writes are dropped. Closing twice does nothing.
  void Close();

  const std::string& filename() const { return filename_; }

 private:
  Status OpenLocked() REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_);
  Status WriteLocked(std::string_view bytes) REQUIRES(mu_);

  const std::string filename_;
  const int64_t rotate_bytes_;
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);  // empty when closed
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// Turns one output stream into stamped lines on an app log: each complete
// line reaches the log as "<stamp> <line>\n" in one piece. A stream's
// unfinished line is held until it ends, or written as it is once it is
// longer than kMaxPartialLine. Use one writer per stream so one stream's
// unfinished line never takes in another's bytes. Safe for concurrent use.
class TimestampWriter {
 public:
  explicit TimestampWriter(std::shared_ptr<AppLog> log);
  // Takes all the bytes; an error is the log's failure to write.
  Status Write(std::string_view bytes);

 private:
  void Stamp(std::string_view line) REQUIRES(mu_);

  std::shared_ptr<AppLog> log_;
  Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);  // the unfinished line
  std::string out_ GUARDED_BY(mu_);  // records being written
  std::vector<size_t> ends_ GUARDED_BY(mu_);
  time_t stamp_time_ GUARDED_BY(mu_) = -1;
  std::string stamp_ GUARDED_BY(mu_);  // "<stamp> " for stamp_time_
};

}  // namespace vennic::agent
