// Use in tests that need an HTTP server on loopback answering from a handler.
//
// A small HTTP/1.1 server on 127.0.0.1 for the tests: every request gets the
// handler's answer and the connection is closed after it. Requests are
// served on threads of the server's own; Stop (or the destructor) waits for
// them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vennic::screenshot::testing {

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct TestResponse {
  int status = 200;
  std::string content_type = "text/html";
  std::string body{};
};

class TestServer {
 public:
  explicit TestServer(std::function<TestResponse(const TestRequest&)> handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;
  void Stop();

 private:
  void Serve(int fd);

  std::function<TestResponse(const TestRequest&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  Mutex mu_;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
};

}  // namespace vennic::screenshot::testing
