// A small metrics registry and its Prometheus text exposition.
//
// Gauges and counters without labels, each with its name and help text.
// The exposition lists them sorted by name:
//
//   # HELP vennic_node_apps Apps hosted on this node.
//   # TYPE vennic_node_apps gauge
//   vennic_node_apps 3
//
// Values are written as integers when they are whole (below 2^53), else in
// the shortest form that reads back the same; NaN and the infinities as
// "NaN", "+Inf" and "-Inf". Safe for concurrent use: setting and reading a
// metric is one atomic operation, registering takes the registry's lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace vennic::metrics {

class Gauge {
 public:
  void Set(double v) { value_.store(v); }
  double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Counter {
 public:
  void Inc() { Add(1); }
  // d must not be negative.
  void Add(double d);
  double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Registry {
 public:
  // The metric of that name, made on first use; the same object after.
  Gauge& NewGauge(const std::string& name, const std::string& help);
  Counter& NewCounter(const std::string& name, const std::string& help);

  // The text exposition of every metric.
  std::string Expose() const;

 private:
  struct Family {
    std::string help;
    std::unique_ptr<Gauge> gauge;  // set for a gauge, else counter is
    std::unique_ptr<Counter> counter;
  };
  mutable Mutex mu_;
  std::map<std::string, Family> families_ GUARDED_BY(mu_);  // sorted by name
};

// A sample value as the exposition writes it.
std::string FormatValue(double v);

}  // namespace vennic::metrics
