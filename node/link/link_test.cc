// The router and the holder over a real link: the connect handshake, the
// multiplexer, control's requests to the node and the node's callbacks to
// control.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/link.h"
#include "node/api/mock.h"
#include "node/link/control.h"
#include "node/link/router.h"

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
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::vector<std::string> callbacks;  // guarded by mu

  std::thread node([&] {
    Status st = cluster::ServeAgent(cluster::AdoptSocket(sv[0]), "node1", RPCHandler(agent),
                                    [&](std::shared_ptr<cluster::HttpClient> c) {
                                      link.SetClient(c);
                                      std::lock_guard lock(mu);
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
        std::lock_guard lock(mu);
        callbacks.push_back(req.method + " " + req.path + " " + body.value_or(""));
      }
      w.WriteHeader(200);
    });
  });

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return connected; }));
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
    std::lock_guard lock(mu);
    EXPECT_EQ(callbacks, std::vector<std::string>{"POST /callback/power {\"name\":\"app1\",\"powered_off\":true}"});
  }

  // The link ends: the holder is emptied again.
  control->Close();
  node.join();
  io.join();
  callbacks_server.join();
  EXPECT_EQ(link.Client(), nullptr);
}

}  // namespace
}  // namespace vennic::link
