/*
 * Runs a real status socket in a temporary directory and queries it with curl under a chosen uid.
 * The fixture wires a store, settable limits and a link holder into the server, and tests change
 * these between requests to see the next answer follow. The JSON reader's refusals are tested
 * apart, without a socket.
 */
#include "node/daemon/statussocket.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/mutex.h"
#include "node/daemon/testing/daemon.h"
#include "store/store.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

using testing::CurlAs;
using testing::ParseCurl;

// Read by the socket's handler threads while the test sets it.
class MapLimits : public LimitReader {
 public:
  int64_t DiskLimit(const std::string& name) override {
    MutexLock lock(mu_);
    return Get(disk_, name);
  }
  int64_t MemoryLimit(const std::string& name) override {
    MutexLock lock(mu_);
    return Get(memory_, name);
  }
  // Both values change under one lock, but NodeStatus fetches them in two calls, so a request
  // running at the same time could see one old and one new.
  void Set(const std::string& name, int64_t memory_mb, int64_t disk_mb) {
    MutexLock lock(mu_);
    memory_[name] = memory_mb;
    disk_[name] = disk_mb;
  }

 private:
  // A name that was not set reads as 0, which leaves its limit out of the JSON. Callers hold mu_
  // while the map is searched.
  static int64_t Get(const std::map<std::string, int64_t>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  }
  Mutex mu_;
  std::map<std::string, int64_t> disk_ GUARDED_BY(mu_), memory_ GUARDED_BY(mu_);
};

// Stands for the client of an up link.
class AnyClient : public cluster::HttpClient {
 public:
  // NodeStatus only compares the client with null, so an error is answer enough here.
  Result<cluster::ClientResponse> Do(cluster::ClientRequest) override {
    return Error::New("unused");
  }
};

class StatusSocketTest : public ::testing::Test {
 protected:
  // The store must be open before the server starts, since the handler gets its raw pointer.
  void SetUp() override {
    store_ = workspace::OpenStore(tmp_.path() + "/node.db");
    ASSERT_NE(store_, nullptr);
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->node_id = "edge-1";
    cfg->control_url = "10.0.0.5:2930";
    config_ = cfg;
    auto s = ServeStatusSocket(socket_, config_, store_.get(), &limits_, link_, "0.48.1");
    ASSERT_TRUE(s.ok()) << s.error().message();
    closer_ = std::move(*s);
  }
  // closer_ is still null when SetUp gave up early.
  void TearDown() override {
    if (closer_) closer_->Stop();
  }
  void AddApp(const std::string& id, const std::string& name, const std::string& kind, int64_t port) {
    store::App a;
    a.id = id;
    a.name = name;
    a.kind = kind;
    a.port = port;
    // Each port gets its own block of 65536 uids: port 10001 gives 1065536, and 10002 gives
    // 1065536 + 65536 = 1131072.
    a.uid = 1065536 + (port - 10001) * 65536;
    ASSERT_TRUE(store_->AddApp(&a).ok());
  }
  testing::CurlAnswer Get(const std::string& target, const std::string& extra = "") {
    return ParseCurl(CurlAs(0, socket_, target, extra));
  }

  // The order of these members matters: socket_ is built from tmp_, and closer_ comes last so that
  // it is destroyed before the store, limits and link its handler uses.
  testsupport::TempDir tmp_;
  std::string socket_ = tmp_.path() + "/run/node/node.sock";
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<const nodeconfig::Config> config_;
  MapLimits limits_;
  std::shared_ptr<link::ControlLink> link_ = std::make_shared<link::ControlLink>();
  std::unique_ptr<cluster::SocketServer> closer_;
};

TEST_F(StatusSocketTest, OnlyRootMayAsk) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.path() + "/run/node").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::chmod(tmp_.path().c_str(), 0755);
  // The temporary directory was opened up just before, so this uid can reach the socket and is
  // stopped by the socket's own mode. No HTTP answer arrives, which shows as status 0.
  EXPECT_EQ(ParseCurl(CurlAs(1065536, socket_, "/v1/status")).status, 0);
}

// The document reflects the store, the limits and the link at the moment
// of each request; empty fields are left out, an empty list is [].
TEST_F(StatusSocketTest, DocumentAtTheMomentOfTheRequest) {
  auto empty = Get("/v1/status");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body,
            "{\"node_id\":\"edge-1\",\"version\":\"0.48.1\",\"control_url\":\"10.0.0.5:2930\","
            "\"connected\":false,\"apps\":[]}\n");

  // Added with "blog" first, while the expected document has "assistant" first: the order is by
  // name, not by insertion.
  AddApp("00000000000b", "blog", "", 10001);
  AddApp("00000000000a", "assistant", "chat", 10002);
  ASSERT_TRUE(store_->SetAppSoftDeleted("assistant", Time::Now()).ok());
  limits_.Set("blog", 512, 4096);
  // A non-null client is what turns "connected" to true; the server is not restarted.
  link_->SetClient(std::make_shared<AnyClient>());
  auto full = Get("/v1/status");
  EXPECT_EQ(full.body,
            "{\"node_id\":\"edge-1\",\"version\":\"0.48.1\",\"control_url\":\"10.0.0.5:2930\","
            "\"connected\":true,\"apps\":["
            "{\"id\":\"00000000000a\",\"name\":\"assistant\",\"kind\":\"chat\",\"uid\":1131072,"
            "\"port\":10002,\"deleted\":true},"
            "{\"id\":\"00000000000b\",\"name\":\"blog\",\"uid\":1065536,\"port\":10001,"
            "\"memory_mb\":512,\"disk_mb\":4096}]}\n");
  auto parsed = ParseJSON(full.body);
  ASSERT_TRUE(parsed.ok());
  auto back = status::FromJSON(*parsed);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Compares the round trip as text. Keys that were left out come back as defaults, such as 0 for
  // the memory of "assistant", and are left out again.
  EXPECT_EQ(DumpJSON(status::ToJSON(*back)) + "\n", full.body);
}

TEST(StatusJSONTest, ReaderRefusalTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The cases that fail on apps lack the other fields, so they also show that missing fields do
  // not stop the reader before it gets to the list.
  const Case cases[] = {
      {"[]", "status: not a JSON object"},
      {R"({"apps":{}})", "status: apps is not a list"},
      {R"({"apps":[1]})", "status: an app is not a JSON object"},
      {R"({"connected":"yes"})", "json: cannot read string as boolean for field \"connected\""},
      {R"({"apps":[{"uid":"1"}]})", "json: cannot read string as integer for field \"uid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each input is well-formed JSON, so the refusal comes from FromJSON and not from the parser.
    auto s = status::FromJSON(*ParseJSON(c.json));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  auto none = status::FromJSON(*ParseJSON(R"({"apps":null})"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->apps.empty());
}

TEST_F(StatusSocketTest, OtherPathsMethodsAndAFailedListing) {
  EXPECT_EQ(Get("/v1/other").status, 404);
  EXPECT_EQ(Get("/").status, 404);
  EXPECT_EQ(Get("/v1/status", "-X POST").status, 405);
  // With the store closed, listing the apps fails while the server keeps answering. The body is
  // the store's error message plus the newline the handler adds.
  ASSERT_TRUE(store_->Close().ok());
  auto failed = Get("/v1/status");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "database is closed\n");
}

}  // namespace
}  // namespace vennic::node
