/*
 * Measures the host's memory, load, disk and CPU count and converts the record to and from JSON.
 * Measure hands the text of the two proc files to ParseMeminfo and ParseLoadavg and the numbers
 * from statfs to DiskFromBlocks; those three work on their arguments alone, so tests can feed them
 * literals. Each source is tried separately, so one that fails leaves its own fields at their
 * defaults and the rest are still filled.
 */
#include "system/stats/stats.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/fd.h"
#include "base/fields.h"
#include "base/quote.h"
#include "base/strings.h"

namespace vennic::stats {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("cannot read " + path, errno);
  std::string out;
  // The error is kept in a variable so that the descriptor is closed on both outcomes before
  // returning.
  int err = ReadToEnd(fd, &out);
  ::close(fd);
  if (err != 0) return Error::Sys("cannot read " + path, err);
  return out;
}

// Counts the affinity mask, so a process pinned to 2 of 8 CPUs gets 2. The fallback may return 0
// when the number is unknown.
int64_t CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int64_t>(std::thread::hardware_concurrency());
}

// The CPUs the process may use, as seen when it started.
const int64_t kCPUCount = CountCPUs();

int64_t Percent(int64_t used, int64_t total) {
  if (total == 0) return 0;
  // The cast drops the fraction: 2929 of 3906 is 74.98 percent and gives 74.
  return static_cast<int64_t>(static_cast<double>(used) / static_cast<double>(total) * 100);
}

// Encoding and reading both run this one list, so a key changed here changes in both directions.
template <typename IO, typename R>
Status StatsFields(IO& io, R& s) {
  VN_TRY(io("memory_used_mb", s.memory_used_mb));
  VN_TRY(io("memory_total_mb", s.memory_total_mb));
  VN_TRY(io("disk_used_mb", s.disk_used_mb));
  VN_TRY(io("disk_total_mb", s.disk_total_mb));
  VN_TRY(io("load1", s.load1));
  VN_TRY(io("cpu_count", s.cpu_count));
  return io.Omit("hostname", s.hostname);
}

}  // namespace

bool Stats::Known() const { return memory_total_mb > 0 || disk_total_mb > 0; }
int64_t Stats::MemoryPercent() const { return Percent(memory_used_mb, memory_total_mb); }
int64_t Stats::DiskPercent() const { return Percent(disk_used_mb, disk_total_mb); }

Json Stats::ToJSON() const {
  return fields::Encode(*this, [](auto& io, auto& r) { return StatsFields(io, r); });
}

Result<Stats> Stats::FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("stats must be a JSON object");
  Stats s;
  VN_TRY(fields::Read(j, &s, [](auto& io, auto& r) { return StatsFields(io, r); }));
  return s;
}

Result<Memory> ParseMeminfo(std::string_view text) {
  int64_t total = -1, available = -1;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is cut off before any continue below, so each pass makes progress, even on a last
    // line without a newline.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    int64_t kb = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
    if (ec != std::errc() || end != value.data() + value.size()) continue;
    // Each figure is cut to whole MiB before the subtraction: 1025 kB and 1023 kB become 1 and 0,
    // so 1 is used.
    if (key == "MemTotal") total = kb / 1024;
    if (key == "MemAvailable") available = kb / 1024;
  }
  if (total < 0) return Error::New("no MemTotal in meminfo");
  Memory m;
  m.total_mb = total;
  // Without an available figure, all memory counts as used.
  m.used_mb = available < 0 ? total : total - available;
  return m;
}

Result<double> ParseLoadavg(std::string_view text) {
  std::string_view line = TrimSpace(text.substr(0, text.find('\n')));
  if (line.empty()) return Error::New("empty loadavg");
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return Errorf("cannot parse loadavg {}", Quote(line));
  std::string field(line.substr(0, blank));
  char* end = nullptr;
  // strtod reports a range error through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  double v = std::strtod(field.c_str(), &end);
  if (errno != 0 || end != field.c_str() + field.size() || field.empty()) {
    return Errorf("cannot parse loadavg {}", Quote(line));
  }
  return v;
}

Disk DiskFromBlocks(uint64_t block_size, uint64_t blocks, uint64_t available) {
  // The difference is unsigned and would wrap if more blocks were available than exist.
  uint64_t used_blocks = blocks >= available ? blocks - available : 0;
  Disk d;
  // Large blocks are cut to whole MiB first, so 10 blocks of 1 MiB plus one byte count as 10 MiB.
  if (block_size >= kMiB) {
    uint64_t per = block_size / kMiB;
    d.total_mb = static_cast<int64_t>(per * blocks);
    d.used_mb = static_cast<int64_t>(per * used_blocks);
  } else {
    // The 128-bit product cannot overflow, and dividing last keeps small blocks from rounding to
    // 0.
    d.total_mb = static_cast<int64_t>(static_cast<unsigned __int128>(block_size) * blocks / kMiB);
    d.used_mb = static_cast<int64_t>(static_cast<unsigned __int128>(block_size) * used_blocks / kMiB);
  }
  return d;
}

Stats Service::Measure(const std::string& apps_dir) {
  Stats s;
  s.cpu_count = kCPUCount;
  char host[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0) s.hostname = host;
  if (auto text = ReadAll(host_.meminfo); text.ok()) {
    if (auto mem = ParseMeminfo(*text); mem.ok()) {
      s.memory_total_mb = mem->total_mb;
      s.memory_used_mb = mem->used_mb;
    }
  }
  if (auto text = ReadAll(host_.loadavg); text.ok()) {
    if (auto load = ParseLoadavg(*text); load.ok()) s.load1 = *load;
  }
  struct statfs fs;
  if (::statfs(apps_dir.c_str(), &fs) == 0) {
    // f_bavail leaves out blocks reserved for root, which therefore count as used.
    Disk d = DiskFromBlocks(static_cast<uint64_t>(fs.f_bsize), fs.f_blocks, fs.f_bavail);
    s.disk_total_mb = d.total_mb;
    s.disk_used_mb = d.used_mb;
  }
  return s;
}

}  // namespace vennic::stats
