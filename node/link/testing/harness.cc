// Use in tests and benchmarks that drive control's side of a link to the router.

#include "node/link/testing/harness.h"

#include "cluster/testing/peer.h"
#include "node/link/router.h"

namespace vennic::link::testing {

// The session roles run opposite to the HTTP ones: the node is the session's client yet serves the
// requests, while control opens the streams. Each thread holds its own reference to its session.
Harness::Harness(api::NodeAgent& agent) {
  auto [a, b] = cluster::testing::ConnPair();
  node_ = cluster::Session::Client(a);
  control_ = cluster::Session::Server(b);
  node_io_ = std::thread([s = node_] { s->Run(); });
  control_io_ = std::thread([s = control_] { s->Run(); });
  server_ = std::thread([s = node_, h = RPCHandler(agent)] { cluster::ServeStreams(s, h); });
}

Harness::~Harness() {
  // Both sessions are closed before the joins, since the threads work on them until they end.
  control_->Close();
  node_->Close();
  server_.join();
  node_io_.join();
  control_io_.join();
}

Answer Harness::Do(const std::string& method, const std::string& target, const std::string& body,
                   const cluster::Fields& headers) {
  cluster::DuplexClient client(control_, std::chrono::seconds(30));
  cluster::ClientRequest req;
  req.method = method;
  req.url = "http://node" + target;
  req.headers = headers;
  req.body = body;
  auto resp = client.Do(std::move(req));
  Answer a;
  // With no response at all, status stays 0 and the body carries the error text.
  if (!resp.ok()) {
    a.body = resp.error().message();
    a.body_ok = false;
    return a;
  }
  a.status = resp->status;
  a.headers = resp->headers;
  char buf[16 * 1024];
  for (;;) {
    auto n = resp->body->Read(buf);
    // What was read before the failure stays in the body; body_ok tells it from a complete one.
    if (!n.ok()) {
      a.body_ok = false;
      break;
    }
    if (*n == 0) break;
    a.body.append(buf, *n);
  }
  return a;
}

std::shared_ptr<cluster::Stream> Harness::Open() { return *control_->Open(); }

std::string ReadN(cluster::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<char>(out.data() + got, n - got));
    // An error and an end look alike to the caller: both give a shorter string.
    if (!k.ok() || *k == 0) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

}  // namespace vennic::link::testing
