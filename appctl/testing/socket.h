// Use in tests of programs that talk to the node's app socket, in place of the node.
//
// A stand-in for the node's app socket in tests: a real Unix socket in a
// fresh directory that answers each request by its request line ("GET
// /v1/self") from a table of statuses and JSON bodies, 404 for anything
// else, and remembers the request lines in order.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"

namespace vennic::appctl {

class FakeAppSocket {
 public:
  using Routes = std::map<std::string, std::pair<int, std::string>>;

  explicit FakeAppSocket(Routes routes);
  ~FakeAppSocket();
  FakeAppSocket(const FakeAppSocket&) = delete;
  FakeAppSocket& operator=(const FakeAppSocket&) = delete;

  // The directory, and the socket "vennic.sock" in it.
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  std::vector<std::string> asked();

 private:
  void Answer(int conn);

  Routes routes_;
  std::string dir_, path_;
  UniqueFd fd_;
  Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace vennic::appctl
