// Use in tests above the SSH key writer that write no keys.
//
// A recording stand-in for the SSH key writer, for the layers above.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/ssh/ssh.h"

namespace vennic::ssh {

class FakeService : public Interface {
 public:
  struct Call {
    std::string home;  // the path the confined home was opened from
    std::string account;
    std::vector<std::string> keys;
  };

  Status WriteAuthorizedKeys(const ConfinedDir& home, const std::string& account,
                             const std::vector<std::string>& keys) override;

  // Every call so far, in order.
  std::vector<Call> calls() const;
  // Makes the following writes fail with err (nullopt: succeed again).
  void FailWith(std::optional<Error> err);
  // When true, writes really merge into the home's file as Service does.
  void set_write_through(bool on);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;           // guarded by mu_
  std::optional<Error> fail_;         // guarded by mu_
  bool write_through_ = false;        // guarded by mu_
};

}  // namespace vennic::ssh
