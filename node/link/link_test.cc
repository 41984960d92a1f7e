// The router and the holder over a real link: the connect handshake, the
// multiplexer, control's requests to the node and the node's callbacks to
// control.
#include <sys/socket.h>
#include <unistd.h>

#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cluster/link.h"
#include "cluster/testing/peer.h"
#include "node/link/internal.h"
#include "node/api/testing/mock.h"
#include "node/link/control.h"
#include "node/link/router.h"
#include "testsupport/tempdir.h"

namespace vennic::link {
namespace {

using ::testing::Return;
using ::testing::StrictMock;

TEST(Link, ControlDrivesTheNodeAndReceivesItsCallbacks) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  StrictMock<api::MockNodeAgent> agent;
  api::Heartbeat hb;
  hb.version = "0.48.1";
  EXPECT_CALL(agent, Heartbeat()).WillOnce(Return(hb));

  ControlLink link;
  Mutex mu;
  CondVar cv;
  bool connected = false;
  std::vector<std::string> callbacks;  // guarded by mu

  std::thread node([&] {
    Status st = cluster::ServeAgent(cluster::AdoptSocket(sv[0]), "node1", RPCHandler(agent),
                                    [&](std::shared_ptr<cluster::HttpClient> c) {
                                      link.SetClient(c);
                                      MutexLock lock(mu);
                                      connected = c != nullptr;
                                      cv.notify_all();
                                    });
    EXPECT_TRUE(st.ok());
  });

  // Control's side of the handshake.
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::read(sv[1], &c, 1) == 1) request += c;
  EXPECT_TRUE(request.starts_with("POST /internal/node/connect HTTP/1.1\r\n"));
  std::string switching = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  ASSERT_EQ(::write(sv[1], switching.data(), switching.size()), static_cast<ssize_t>(switching.size()));
  auto control = cluster::Session::Server(cluster::AdoptSocket(sv[1]));
  std::thread io([control] { control->Run(); });
  std::thread callbacks_server([&] {
    cluster::ServeStreams(control, [&](cluster::Request& req, cluster::ResponseWriter& w) {
      auto body = cluster::ReadAll(*req.body);
      {
        MutexLock lock(mu);
        callbacks.push_back(req.method + " " + req.path + " " + body.value_or(""));
      }
      w.WriteHeader(200);
    });
  });

  {
    MutexLock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&]() REQUIRES(mu) { return connected; }));
  }
  cluster::DuplexClient client(control);
  cluster::ClientRequest req;
  req.method = "POST";
  req.url = "http://node/v1/heartbeat";
  req.body = "{}";
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->ReadBody(), "{\"heartbeat\":" + api::Encode(hb) + "}\n");

  link.PowerChanged("app1", true);
  {
    MutexLock lock(mu);
    EXPECT_EQ(callbacks, std::vector<std::string>{"POST /callback/power {\"name\":\"app1\",\"powered_off\":true}"});
  }

  // The link ends: the holder is emptied again.
  control->Close();
  node.join();
  io.join();
  callbacks_server.join();
  EXPECT_EQ(link.Client(), nullptr);
}

// Bodies from a control on the reference multiplexer that writes each body
// while it reads the answer: the cap counts every byte read, blanks before
// the first value included, and an answer given before the body's end
// comes at once, the rest of the body cut off by a reset rather than left
// to block the writer.
TEST(Link, BodiesFromTheReferencePeerAreCappedAndCutOff) {
  if (cluster::testing::PeerBinary().empty()) {
    GTEST_SKIP() << "the reference peer was not built (no go or no yamux sources)";
  }
  testsupport::TempDir dir;
  std::string addr = "unix:" + dir.Join("control.sock");
  auto peer = cluster::testing::Peer::Start({"-mode", "bodies", "-addr", addr});
  ASSERT_TRUE(peer);
  StrictMock<api::MockNodeAgent> agent;
  EXPECT_CALL(agent, Heartbeat()).WillOnce(Return(api::Heartbeat{}));
  auto conn = cluster::Dial(addr, nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Status st = cluster::Serve(*conn, "node-1", "node", RPCHandler(agent), nullptr);
  EXPECT_TRUE(st.ok()) << st.error().message();
  int status = 0;
  std::string out = peer->Wait(&status);
  EXPECT_EQ(status, 0) << out;

  struct Line {
    int code = 0;
    std::string answer;
    uint64_t at_answer = 0;
    std::string ended;
    uint64_t taken = 0, size = 0;
  };
  std::map<std::string, Line> seen;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream f(l);
    std::string tag, name;
    Line v;
    f >> tag >> name >> v.code >> std::quoted(v.answer) >> v.at_answer >> v.ended >> v.taken >> v.size;
    if (tag == "BODY") seen[name] = v;
  }
  ASSERT_EQ(seen.size(), 2u) << out;
  const uint64_t cap = internal::kMaxJSONBody;

  const Line& blanks = seen["blanks-first"];
  EXPECT_EQ(blanks.code, 200);
  EXPECT_EQ(blanks.answer,
            "{\"err\":\"bad request: request body is larger than " + std::to_string(cap) + " bytes\"}");
  EXPECT_EQ(blanks.ended, "true") << "the writer was left blocked";
  EXPECT_LT(blanks.taken, blanks.size);

  const Line& junk = seen["junk-after"];
  EXPECT_EQ(junk.code, 200);
  EXPECT_TRUE(junk.answer.starts_with("{\"heartbeat\":")) << junk.answer;
  EXPECT_EQ(junk.ended, "true") << "the writer was left blocked";
  // Answered long before the body's end, which the writer never reached.
  EXPECT_LT(junk.at_answer, cap);
  EXPECT_LT(junk.taken, junk.size);
}

}  // namespace
}  // namespace vennic::link
