// Use in tests above the SSH key writer that write no keys.
//
// A recording stand-in for the SSH key writer, for the layers above.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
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
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::optional<Error> fail_ GUARDED_BY(mu_);
  bool write_through_ GUARDED_BY(mu_) = false;
};

}  // namespace vennic::ssh
