// Runs a function when a scope ends, however it ends: releases, clean-ups
// and notices that every way out of a function must make.
#pragma once

#include <utility>

namespace vennic {

template <typename F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  // An empty std::function (a lock that was never taken, say) is skipped.
  ~Defer() {
    if constexpr (requires { static_cast<bool>(fn_); }) {
      if (!static_cast<bool>(fn_)) return;
    }
    fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace vennic
