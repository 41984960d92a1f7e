/*
 * Tests the loading of cluster credentials and real TLS connections, with certificates that the
 * fixture makes in a temporary directory. One group gives DialCreds broken sets of files and
 * compares whole messages; the others dial servers that present a right or wrong certificate, stay
 * silent or stop reading for a while. Servers run on threads of their own because both ends of a
 * handshake must make progress together, and a thread is joined before the test reads what it
 * wrote.
 */
#include "cluster/tls.h"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "cluster/testing/peer.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster {
namespace {

using namespace testing;

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of the statement, so the data can be
  // read back at once.
  std::ofstream(path) << data;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can count on the files
    // being there.
    if (!MakeCerts(dir_.path())) GTEST_SKIP() << "the openssl program is missing";
  }
  std::string F(const std::string& name) { return dir_.Join(name); }
  testsupport::TempDir dir_;
};

TEST_F(Tls, CredentialErrors) {
  // Valid PEM without a certificate, used below both as a bad certificate file and as a bad CA
  // file.
  WriteFile(F("key-only.pem"), Slurp(F("node.key")));
  WriteFile(F("empty.pem"), "");
  // Each case breaks one path and keeps the other two good, so the message can only come from the
  // check meant.
  struct Case {
    CredFiles files;
    std::string want;
  } cases[] = {
      {{"", F("node.key"), F("ca.pem")},
       "a remote node needs cluster-cert-file, cluster-key-file and cluster-ca-cert-file"},
      {{F("node.pem"), "", F("ca.pem")},
       "a cluster certificate needs its key file and the cluster CA file"},
      {{F("node.pem"), F("node.key"), ""},
       "a cluster certificate needs its key file and the cluster CA file"},
      {{F("missing.pem"), F("node.key"), F("ca.pem")},
       "open " + F("missing.pem") + ": no such file or directory"},
      {{F("node.pem"), F("missing.key"), F("ca.pem")},
       "open " + F("missing.key") + ": no such file or directory"},
      {{F("node.pem"), F("node.key"), F("missing-ca.pem")},
       "open " + F("missing-ca.pem") + ": no such file or directory"},
      {{F("key-only.pem"), F("node.key"), F("ca.pem")}, "no certificate in " + F("key-only.pem")},
      {{F("node.pem"), F("empty.pem"), F("ca.pem")}, "no private key in " + F("empty.pem")},
      {{F("node.pem"), F("server.key"), F("ca.pem")},
       "the private key in " + F("server.key") + " does not match the certificate in " +
           F("node.pem")},
      {{F("node.pem"), F("node.key"), F("key-only.pem")}, "no CA certificate in " + F("key-only.pem")},
  };
  for (const auto& c : cases) {
    auto r = DialCreds(c.files);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The good files must load together, or the failures above might have had another cause.
  EXPECT_TRUE(DialCreds({F("node.pem"), F("node.key"), F("ca.pem")}).ok());
}

TEST_F(Tls, PoolTakesEveryCertificateInTheFile) {
  // Two different CAs in one file: a reader that stopped after the first block would return 1, not
  // 2.
  WriteFile(F("both.pem"), Slurp(F("other-ca.pem")) + Slurp(F("ca.pem")));
  auto pool = LoadPool(F("both.pem"));
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->certs.size(), 2u);
}

// Dials a one-shot TLS server made from the given files.
struct Outcome {
  Status client;
  bool server_saw_client_cert = false;
};

Outcome DialServer(const std::string& cert, const std::string& key, const std::string& ca,
                   const TlsConfig& tls, int max_version = 0) {
  TcpListener l;
  auto ctx = ServerContext(cert, key, ca, max_version);
  Outcome out;
  std::thread server([&] {
    int fd = l.Accept();
    auto conn = AcceptTLS(fd, *ctx, 5s);
    if (conn.ok()) {
      char b[1];
      (void)(*conn)->ReadSome(b, Clock::now() + 5s);  // until the client hangs up
      out.server_saw_client_cert = true;  // the server requires and verifies one
    }
  });
  auto c = DialTLS(l.addr, tls, 5s);
  out.client = c.ok() ? Ok() : Status(c.error());
  // Hanging up ends the server's read at once. Without it the join below would wait for that
  // read's 5 s deadline, since the connection stays open until this function returns.
  if (c.ok()) (*c)->Shutdown();
  server.join();
  return out;
}

TEST_F(Tls, ClientRefusesWhatIsNotControl) {
  auto tls = DialCreds({F("node.pem"), F("node.key"), F("ca.pem")});
  ASSERT_TRUE(tls.ok());
  // The right server comes first: it proves the credentials work, so the refusals below are due to
  // what each case changes.
  auto ok = DialServer(F("server.pem"), F("server.key"), F("ca.pem"), *tls);
  EXPECT_TRUE(ok.client.ok()) << ok.client.error().message();
  EXPECT_TRUE(ok.server_saw_client_cert);

  // A wrong name and an unknown issuer both surface as a verification failure. The last case fails
  // earlier, because the client's minimum of TLS 1.3 leaves no version in common.
  struct Case {
    const char* what;
    std::string cert, key;
    int max_version;
    const char* want;
  } cases[] = {
      {"certificate for another name", F("wrong-name.pem"), F("wrong-name.key"), 0,
       "certificate verify failed"},
      {"certificate from another CA", F("other-server.pem"), F("other-server.key"), 0,
       "certificate verify failed"},
      {"server offering only TLS 1.2", F("server.pem"), F("server.key"), TLS1_2_VERSION,
       "protocol version"},
  };
  for (const auto& c : cases) {
    auto out = DialServer(c.cert, c.key, "", *tls, c.max_version);
    ASSERT_FALSE(out.client.ok()) << c.what;
    const std::string& msg = out.client.error().message();
    // The port after the colon is known only inside DialServer, so the prefix is compared and the
    // reason searched for in the rest.
    EXPECT_TRUE(msg.starts_with("tls handshake with 127.0.0.1:")) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.what << ": " << msg;
  }
}

TEST_F(Tls, HandshakeWithASilentServerTimesOut) {
  TcpListener l;  // the kernel accepts; nobody speaks
  auto tls = DialCreds({F("node.pem"), F("node.key"), F("ca.pem")});
  ASSERT_TRUE(tls.ok());
  // The connect succeeds, so the 200 ms must run out while the client waits for an answer to its
  // hello: the limit has to cover the handshake too.
  auto c = DialTLS(l.addr, *tls, 200ms);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrIoTimeout)) << c.error().message();
}

// Buffers smaller than a record are packed into whole records; when the
// connection blocks half-way through a packed record, the write that goes
// on from the I/O thread repeats it and then carries on, so every byte
// arrives once and in order.
TEST_F(Tls, PackedWritesArriveWholeAcrossABlockedConnection) {
  TcpListener l;
  auto ctx = ServerContext(F("server.pem"), F("server.key"), F("ca.pem"));
  std::shared_ptr<Conn> server;
  std::thread accept([&] {
    auto c = AcceptTLS(l.Accept(), *ctx, 5s);
    if (c.ok()) server = *c;
  });
  auto tls = DialCreds({F("node.pem"), F("node.key"), F("ca.pem")});
  ASSERT_TRUE(tls.ok());
  auto client = DialTLS(l.addr, *tls, 5s);
  accept.join();
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(server);

  // Far more than the socket buffers hold, in pieces of odd sizes below a
  // record, as frame headers and short frames come.
  const size_t sizes[] = {12, 4999, 12, 9000, 3, 1500, 0, 16383};
  std::string want = Pattern(32 << 20, 7);
  std::vector<boost::asio::const_buffer> bufs;
  for (size_t at = 0, i = 0; at < want.size(); ++i) {
    // One round of the eight sizes is 31,909 bytes, so 1,051 rounds leave 18,073 of the
    // 33,554,432. The last round's final 16,383 is then cut to the 2,547 bytes that remain. The
    // buffers point into want, which must not change while they are in use.
    size_t k = std::min(sizes[i % std::size(sizes)], want.size() - at);
    bufs.emplace_back(want.data() + at, k);
    at += k;
  }
  boost::system::error_code ec;
  // Nobody reads yet, so the socket buffers fill and the write stops part-way. That is not an
  // error; the result says how many bytes were taken.
  size_t now = (*client)->WriteNow(bufs, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_LT(now, want.size()) << "the connection never blocked";

  std::string got;
  // Started only after the write has blocked, since an earlier reader could drain the socket and
  // the case would not arise.
  std::thread reader([&] {
    std::vector<char> buf(256 * 1024);
    while (got.size() < want.size()) {
      // With the limit and the break, a lost byte shows up as a wrong size below instead of a
      // hang.
      auto n = server->ReadSome(buf, Clock::now() + 10s);
      if (!n.ok()) break;
      got.append(buf.data(), *n);
    }
  });
  bool done = false;
  (*client)->AsyncWrite(BuffersPast(bufs, now), [&](const boost::system::error_code& e, size_t) {
    EXPECT_FALSE(e) << e.message();
    done = true;
  });
  auto& io = (*client)->Context();
  // A context that has run out of work stays stopped, and running it would return 0 at once
  // without this.
  io.restart();
  // Runs one handler at a time. A 0 means that 10 s passed with nothing to run, and the loop ends
  // with done still false.
  while (!done && io.run_one_for(10s) > 0) {
  }
  reader.join();
  EXPECT_TRUE(done);
  ASSERT_EQ(got.size(), want.size());
  // Compared as a bool so that a failure does not print 32 MiB of data twice.
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace vennic::cluster
