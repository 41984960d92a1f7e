// Use in tests and benchmarks of the link: certificates, the reference yamux peer, socket pairs.
//
// Helpers of the cluster tests: certificates made
// by the openssl program, and the reference yamux peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/conn.h"
#include "cluster/http.h"
#include "cluster/io.h"
#include "cluster/session.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster::testing {

// Certificates in `dir`: ca.pem/ca.key (the cluster CA), other-ca.pem,
// server.pem/server.key (valid for "control", from the cluster CA),
// wrong-name.pem/.key (valid for "elsewhere"), other-server.pem/.key
// ("control", from the other CA), node.pem/node.key (the node's client
// certificate). Returns false when openssl is missing or fails.
bool MakeCerts(const std::string& dir);

// Records one answer written through the server's interface; the stream
// cannot be taken over.
class Recorder : public ResponseWriter {
 public:
  Fields& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  vennic::Status Write(std::span<const char> d) override {
    WriteHeader(200);
    body.append(d.data(), d.size());
    return Ok();
  }
  vennic::Status Flush() override { return Ok(); }
  Result<Hijacked> Hijack() override { return Error::New("no"); }
  void Abort() override { aborted = true; }

  Fields header;
  int status = 0;
  std::string body;
  bool aborted = false;
};

// The threads of this process now (-1 when /proc cannot tell).
int ProcessThreads();

// Runs a shell command; true when it exited 0.
bool Sh(const std::string& cmd);

// The reference peer program, or "" when it could not be built.
std::string PeerBinary();

// A running peer process.
class Peer {
 public:
  // Starts the peer with args and waits for its "LISTEN <addr>" line.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& args);
  ~Peer();
  const std::string& addr() const { return addr_; }
  // Waits for the peer to end; returns its output and sets *status.
  std::string Wait(int* status);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string addr_;
  std::string output_;
};

// The peer's deterministic bytes: byte i is i*7+seed.
std::string Pattern(size_t n, uint8_t seed);
// SHA-256 in lowercase hex.
std::string Sum(std::string_view data);
// Reads one line (without its newline) a byte at a time.
Result<std::string> ReadLine(Reader& r);

// A connected pair of Unix sockets as Conns, for sessions against each other.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> ConnPair();

// The server's TLS context for tests: TLS 1.3 (or up to maxVersion),
// certificate and key, and (when ca is given) required client certificates.
std::shared_ptr<boost::asio::ssl::context> ServerContext(const std::string& cert,
                                                         const std::string& key,
                                                         const std::string& ca,
                                                         int max_version = 0);

// A connection to the Unix socket at path whose peer credentials carry
// euid (the calling process stays as it is: only a thread of its own takes
// the uid, for the connect); -1 when it failed.
int ConnectAs(uid_t euid, const std::string& path);

// Whether the peer ended the connection on fd (read gives its end or a
// reset) within `limit`; false while it is still open.
bool EndedByPeer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct TcpListener {
  TcpListener();
  ~TcpListener();
  int Accept();
  int fd = -1;
  std::string addr;
};

}  // namespace vennic::cluster::testing
