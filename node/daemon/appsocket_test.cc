/*
 * Exercises the app socket from a client's connection to what control receives. The fixture serves
 * a real socket over a temporary store, and curl connects under a chosen uid, which decides which
 * app a request counts as. Until a test calls Link the control link has no client, so requests
 * that pass the checks end in 502. After Link, a fake control runs the test's handler, whose view
 * of the request is compared with what the app sent.
 */
#include "node/daemon/appsocket.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/mutex.h"
#include "cluster/conn.h"
#include "cluster/link.h"
#include "base/quote.h"
#include "cluster/testing/peer.h"
#include "node/daemon/testing/daemon.h"
#include "store/store.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

using testing::CurlAs;
using testing::FakeControl;
using testing::ParseCurl;

// The uid stored for the app "blog"; curl run under it is recognised as that app.
constexpr uid_t kBlogUID = 1065536;

TEST(IsOperatorPath, CleansThenSeparatesOperatorFromAppPaths) {
  // Decoding comes before cleaning, so "/%61pi/apps" becomes "/api/apps". Prefixes match whole
  // segments: "/api/containers" is not below "/api/container" and stays an operator path, while
  // "/apix" is not below "/api". A ".." at the root goes nowhere, so "/v1/../../api" ends as
  // "/api".
  struct Case {
    const char* path;
    bool op;
  } cases[] = {
      {"/api", true},          {"/api/apps", true},           {"/api/", true},
      {"//api//apps", true},   {"/api/../api/apps", true},    {"/x/../api", true},
      {"/%61pi/apps", true},   {"/api/container", false},     {"/api/container/files", false},
      {"/api/containers", true}, {"/api/./container/x", false}, {"/apix", false},
      {"/v1/self", false},     {"/", false},                  {"/v1/../../api", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOperatorPath(c.path), c.op) << c.path;
}

class AppSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);  // app uids reach the socket below it
    store_ = workspace::OpenStore(tmp_.path() + "/node.db");
    ASSERT_NE(store_, nullptr);
    AddApp("blog", 10001, kBlogUID);
    // Even with an app stored under uid 0, root must be refused: that check comes before the
    // lookup by uid.
    AddApp("rooted", 10002, 0);
    auto s = ServeAppSocket(socket_, store_.get(), link_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    closer_ = std::move(*s);
  }
  void TearDown() override {
    // The server stops first, while the store and link its handlers use still exist. Control is
    // then dropped before the join, because the node thread is still serving the connection to it.
    if (closer_) closer_->Stop();
    if (node_.joinable()) {
      control_.reset();
      node_.join();
    }
  }
  void AddApp(const std::string& name, int64_t port, int64_t uid) {
    store::App a;
    a.name = name;
    a.port = port;
    a.uid = uid;
    ASSERT_TRUE(store_->AddApp(&a).ok());
  }
  // A real link from a node side to a fake control with the handler.
  void Link(cluster::Handler handler) {
    std::string path = tmp_.path() + "/control.sock";
    control_ = std::make_unique<FakeControl>(path, std::move(handler));
    node_ = std::thread([this, path] {
      auto conn = cluster::DialSocket(path);
      // A failure here leaves only the thread's function. The test itself notices through the
      // client that never appears below.
      ASSERT_TRUE(conn.ok());
      (void)cluster::ServeAgent(*conn, "node1", [](cluster::Request&, cluster::ResponseWriter& w) {
        w.WriteHeader(404);
      }, [this](std::shared_ptr<cluster::HttpClient> c) { link_->SetClient(c); });
    });
    // The client is set from the node thread, so the test polls for it, for at most 1000 x 10 ms,
    // about ten seconds.
    for (int i = 0; i < 1000 && !link_->Client(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(link_->Client(), nullptr);
  }

  // Order matters: socket_ is built from tmp_, and members are destroyed in reverse, so the server
  // goes before the store its handlers hold by bare pointer.
  testsupport::TempDir tmp_;
  std::string socket_ = tmp_.path() + "/run/app/vennic.sock";
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<link::ControlLink> link_ = std::make_shared<link::ControlLink>();
  std::unique_ptr<cluster::SocketServer> closer_;
  std::unique_ptr<FakeControl> control_;
  std::thread node_;
};

TEST_F(AppSocketTest, SocketIsOpenToEveryone) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((tmp_.path() + "/run/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// What is left at the socket's path is replaced; what cannot be removed
// is the error.
TEST(ListenAppSocket, ReplacesWhatIsLeftAtThePath) {
  testsupport::TempDir tmp;
  std::string path = tmp.path() + "/app/vennic.sock";
  // Removal takes an empty directory as well as a file, so neither blocks the bind.
  std::filesystem::create_directories(path);  // an empty directory
  auto l = ListenAppSocket(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  l->Close();
  workspace::WriteText(path, "stale");
  EXPECT_TRUE(ListenAppSocket(path).ok());
  // The last listen may have left a socket file here, and the path must now become a directory.
  std::filesystem::remove(path);
  workspace::WriteText(path + "/kept", "x");  // a directory with something in it
  auto refused = ListenAppSocket(path);
  ASSERT_FALSE(refused.ok());
  // Only "no such file" and "not a directory" are passed over when removing; a directory with
  // content gives another error, which is returned with the path.
  EXPECT_EQ(refused.error().message(), "remove " + path + ": directory not empty");
}

// Each refusal, as the real client of each peer uid receives it, byte for
// byte; while no link is up, an app's request is not queued but refused.
TEST_F(AppSocketTest, RefusalsByPeerUID) {
  // The operator path is checked before the uid, so root gets 501 for "/api/apps" but 403 for
  // "/v1/self". Uid 1131072 lies 65536 above blog's, one whole app range further, and has no app
  // in the store.
  struct Case {
    uid_t uid;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {0, "/api/apps", 501,
       "{\"error\": \"operator commands moved to vennic-control (or pass --host/--token); this "
       "socket serves apps\"}\n"},
      {kBlogUID, "/api/../api/apps", 501,
       "{\"error\": \"operator commands moved to vennic-control (or pass --host/--token); this "
       "socket serves apps\"}\n"},
      {0, "/v1/self", 403,
       "{\"error\": \"this socket serves apps; operator commands go through vennic-control\"}\n"},
      {1131072, "/v1/self", 403, "{\"error\": \"no app for uid 1131072 on this node\"}\n"},
      {kBlogUID, "/v1/self", 502, "{\"error\": \"control is unreachable; retry in a moment\"}\n"},
  };
  for (const auto& c : cases) {
    // Without --path-as-is curl would resolve the ".." itself and the server would never see it.
    std::string out = CurlAs(c.uid, socket_, c.target, "--path-as-is");
    auto a = ParseCurl(out);
    EXPECT_EQ(a.status, c.status) << c.uid << " " << c.target << "\n" << out;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(a.body, c.body) << c.uid << " " << c.target;
  }
}

TEST_F(AppSocketTest, NoPeerCredentials) {
  cluster::Request req;
  req.method = "GET";
  req.path = "/v1/self";
  cluster::testing::Recorder w;
  // The handler is called directly to pass an absent uid. It refuses before it touches the store,
  // the link or the request's body.
  AppSocketHandle(*store_, *link_, std::nullopt, req, w);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\": \"no peer credentials\"}\n");
}

struct Seen {
  Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  void Add(std::string s) {
    MutexLock lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    MutexLock lock(mu);
    // Returns a copy, so the caller can read the lines without holding the lock.
    return lines;
  }
};

// The app's request reaches control under /apprelay with its query, body and
// headers, named by the app whatever it claimed; control's status, headers
// and body come back unchanged.
TEST_F(AppSocketTest, RelaysToControlOverTheLink) {
  Seen seen;
  Link([&](cluster::Request& req, cluster::ResponseWriter& w) {
    auto body = cluster::ReadAll(*req.body);
    std::string apps;
    // Every value under the name is collected, so a claimed name passed on beside the real one
    // would show as "[evil][blog]" and fail the comparison.
    for (auto it = req.headers.find("X-Vennic-App"); it != req.headers.end() &&
                                                     it->name_string() == "X-Vennic-App"; ++it) {
      apps += "[" + std::string(it->value()) + "]";
    }
    seen.Add(req.method + " " + req.target + " app=" + apps + " extra=" + req.Header("X-Extra") +
             " body=" + body.value_or("?"));
    w.Header().set("Content-Type", "application/json");
    w.Header().set("x-control-note", "kept");
    // A 404 from control must arrive as control's own answer, not be turned into one of the node's
    // refusals.
    w.WriteHeader(404);
    (void)w.WriteString("{\"error\":\"no such thing\"}\n");
  });

  auto a = ParseCurl(CurlAs(kBlogUID, socket_, "/v1/self/logs?lines=50",
                            "-X POST -H 'X-Vennic-App: evil' -H 'X-Extra: 1' --data-binary hello"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("X-Control-Note"), "kept");
  EXPECT_EQ(a.body, "{\"error\":\"no such thing\"}\n");

  // "/api/container" is the part of "/api" left to apps, so this is relayed rather than answered
  // with 501.
  auto b = ParseCurl(CurlAs(kBlogUID, socket_, "/api/container/files"));
  EXPECT_EQ(b.status, 404);
  auto lines = seen.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "POST /apprelay/v1/self/logs?lines=50 app=[blog] extra=1 body=hello");
  EXPECT_EQ(lines[1], "GET /apprelay/api/container/files app=[blog] extra= body=");
}

// Control is sent only a clean path under the relay prefix: a dot segment,
// plain or percent-encoded in either case, or a target that is not a path
// is refused before anything is relayed.
TEST_F(AppSocketTest, OnlyCleanPathsAreRelayed) {
  Seen seen;
  Link([&](cluster::Request& req, cluster::ResponseWriter& w) {
    seen.Add(req.target);
    w.WriteHeader(204);
  });
  const std::string refused =
      std::string("{\"error\": ") + Quote(kBadPathMessage) + "}\n";
  // Only whole segments count, so "..data" and "x." pass, and the query is not examined. Escapes
  // are decoded before splitting: "%2e%2e%2fx" becomes "../x", whose first segment is refused. The
  // last two cases send an absolute URL and "*", which do not begin with "/".
  struct Case {
    std::string curl;  // what follows the socket's URL "http://app" as curl's arguments
    std::string relayed;  // the target control saw; empty: refused with 400
  } cases[] = {
      {"/v1/self/logs?lines=50", "/apprelay/v1/self/logs?lines=50"},
      {"/v1/self/..data/x.", "/apprelay/v1/self/..data/x."},
      {"/v1/self?next=../x", "/apprelay/v1/self?next=../x"},
      {"/v1/%2e%2e%2fx", ""},
      {"/../callback/power", ""},
      {"/v1/./self", ""},
      {"/v1/self/..", ""},
      {"/v1/%2e%2e/%2e%2e/callback/power", ""},
      {"/v1/%2E%2e/callback/power", ""},
      {"/v1/.%2E/callback/power", ""},
      {"/v1/%2e/self", ""},
      {"/ --request-target http://control/callback/power", ""},
      {"/ --request-target '*' -X OPTIONS", ""},
  };
  for (const auto& c : cases) {
    size_t space = c.curl.find(' ');
    std::string target = c.curl.substr(0, space);
    // The part cut off keeps its leading space, which separates it from --path-as-is.
    std::string extra = "--path-as-is" + (space == std::string::npos ? "" : c.curl.substr(space));
    auto a = ParseCurl(CurlAs(kBlogUID, socket_, target, extra));
    if (c.relayed.empty()) {
      EXPECT_EQ(a.status, 400) << c.curl;
      EXPECT_EQ(a.body, refused) << c.curl;
    } else {
      EXPECT_EQ(a.status, 204) << c.curl;
    }
  }
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (!c.relayed.empty()) want.push_back(c.relayed);
  }
  // Requests run one after another, so the order is fixed. Equality also shows that none of the
  // refused targets reached control.
  EXPECT_EQ(seen.Get(), want);
}

// A body that control breaks off reaches the app cut short, never as a
// complete answer.
TEST_F(AppSocketTest, BrokenControlBodyEndsTheAnswerEarly) {
  Link([](cluster::Request&, cluster::ResponseWriter& w) {
    auto raw = w.Hijack();
    if (!raw.ok()) return;
    (void)raw->stream->WriteString(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\npart1\n\r\n");
    // The chunk of 6 bytes ("part1" and a line break) is complete, but the closing zero-length
    // chunk is never sent. The relay's next read fails and it closes the app's connection, which
    // curl reports as error 18, a partial transfer.
    raw->stream->Reset();
  });
  std::string out = CurlAs(kBlogUID, socket_, "/v1/self/logs", "-S");
  EXPECT_NE(out.find("part1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("curl: (18)"), std::string::npos) << out;
}

// When the app hangs up, its relayed request is abandoned on control's side.
TEST_F(AppSocketTest, HangingUpCancelsTheRelay) {
  std::promise<void> abandoned;
  Link([&](cluster::Request& req, cluster::ResponseWriter&) {
    // Waits up to about 20 seconds, well past curl's limit of one. The promise is fulfilled only
    // if the stop request arrives, so a relay that outlives its caller fails the test.
    for (int i = 0; i < 2000 && !req.done.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (req.done.stop_requested()) abandoned.set_value();
  });
  std::string out = CurlAs(kBlogUID, socket_, "/v1/self/wait", "-S --max-time 1");
  // Error 28 is curl's timeout: it shows that the client hung up, not that the server answered.
  EXPECT_NE(out.find("curl: (28)"), std::string::npos) << out;
  EXPECT_EQ(abandoned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vennic::node
