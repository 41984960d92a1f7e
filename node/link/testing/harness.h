// Use in tests and benchmarks that drive control's side of a link to the router.
//
// Test harness: the router served on a multiplexed session pair, as over a
// real link, with control's side driven by the test.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "cluster/http.h"
#include "cluster/session.h"
#include "node/api/agent.h"

namespace vennic::link::testing {

struct Answer {
  int status = 0;
  cluster::Fields headers;
  std::string body;
  bool body_ok = true;  // the body read to its proper end

  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : std::string(it->value());
  }
};

class Harness {
 public:
  explicit Harness(api::NodeAgent& agent);
  ~Harness();

  Answer Do(const std::string& method, const std::string& target, const std::string& body,
            const cluster::Fields& headers = {});
  // A raw stream to the router.
  std::shared_ptr<cluster::Stream> Open();

 private:
  std::shared_ptr<cluster::Session> node_;
  std::shared_ptr<cluster::Session> control_;
  std::thread node_io_, control_io_, server_;
};

// Reads exactly n bytes (fewer at the end of the stream).
std::string ReadN(cluster::Reader& r, size_t n);

}  // namespace vennic::link::testing
