// Host measurements: memory, load, disk and CPU figures of the node, sent
// to control in every heartbeat and exported as metrics. A figure that
// cannot be read stays 0; measuring never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vennic::stats {

struct Stats {
  int64_t memory_used_mb = 0;   // total minus available memory, MiB
  int64_t memory_total_mb = 0;  // MiB
  int64_t disk_used_mb = 0;     // apps file system size minus what unprivileged users may still use, MiB
  int64_t disk_total_mb = 0;    // MiB
  double load1 = 0;             // one-minute load average
  int64_t cpu_count = 0;        // CPUs available to the daemon
  std::string hostname;         // left out of the JSON when empty

  // True when the total memory or the total disk is above 0.
  bool Known() const;
  // Whole percentages (fraction dropped); 0 when the total is 0.
  int64_t MemoryPercent() const;
  int64_t DiskPercent() const;

  Json ToJSON() const;
  static Result<Stats> FromJSON(const Json& j);
  bool operator==(const Stats&) const = default;
};

struct Memory {
  int64_t total_mb = 0;
  int64_t used_mb = 0;
};
// Reads /proc/meminfo's text; fails with "no MemTotal in meminfo".
Result<Memory> ParseMeminfo(std::string_view text);
// Reads /proc/loadavg's text; fails with "empty loadavg" or
// "cannot parse loadavg %q".
Result<double> ParseLoadavg(std::string_view text);

struct Disk {
  int64_t total_mb = 0;
  int64_t used_mb = 0;
};
// The disk figures from a file system's block size, block count and blocks
// available to unprivileged users.
Disk DiskFromBlocks(uint64_t block_size, uint64_t blocks, uint64_t available);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Stats Measure(const std::string& apps_dir) = 0;
};

class Service : public Interface {
 public:
  // Where the figures are read; replaceable for tests.
  struct Host {
    std::string meminfo = "/proc/meminfo";
    std::string loadavg = "/proc/loadavg";
  };
  Service() = default;
  explicit Service(Host host) : host_(std::move(host)) {}

  // Safe for concurrent use.
  Stats Measure(const std::string& apps_dir) override;

 private:
  Host host_;
};

}  // namespace vennic::stats
