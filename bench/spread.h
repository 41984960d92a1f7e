// The ratios of a benchmark's rounds: their median and their range.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vennic::bench {

struct Spread {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Median() const {
    if (v.empty()) return 0;
    auto c = v;
    std::sort(c.begin(), c.end());
    return (c[(c.size() - 1) / 2] + c[c.size() / 2]) / 2;
  }
  // "median (lowest-highest over N rounds)".
  std::string Text() const {
    if (v.empty()) return "no rounds";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.2f} ({:.2f}-{:.2f} over {} rounds)", Median(), *lo, *hi, v.size());
  }
};

}  // namespace vennic::bench
