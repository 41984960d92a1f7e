/*
 * Checks the holder and its callbacks without a link: a fake client records the requests, and a
 * log sink collects the warnings. The fixture installs the sink before each test and removes it
 * afterwards. Tests set the fake's answer, hand it to the holder, fire callbacks, then compare the
 * recorded requests and the logged lines.
 */
#include "node/link/control.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"

namespace vennic::link {
namespace {

// Reading nothing means the end of the body, so an answer made with this is complete but empty.
class EmptyBody : public cluster::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// Records every request and answers with a fixed status, or fails.
class FakeClient : public cluster::HttpClient {
 public:
  Result<cluster::ClientResponse> Do(cluster::ClientRequest req) override {
    MutexLock lock(mu);
    // Recorded before the failure check, so that a test can count an attempt that failed as well.
    requests.push_back(std::move(req));
    if (fail) return *fail;
    cluster::ClientResponse r;
    r.status = status;
    r.reason = reason;
    r.body = std::make_unique<EmptyBody>();
    return r;
  }
  Mutex mu;
  std::vector<cluster::ClientRequest> requests GUARDED_BY(mu);
  int status = 200;
  std::string reason = "OK";
  // When set, Do returns this error in place of an answer, as if the request never got through.
  std::optional<Error> fail;
};

class ControlLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture, which is why TearDown must take it out before the fixture is
    // destroyed.
    log::SetSink([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  // The one logged line, without its time stamp.
  std::string OnlyLine() {
    auto l = Lines();
    // Any other count comes back as text, so the comparison fails showing the number instead of
    // indexing an empty list.
    if (l.size() != 1) return "lines: " + std::to_string(l.size());
    std::string s = l[0];
    size_t level = s.find(" WARN ");
    // Starts after the blank before WARN and drops the last character, the line end. For "T WARN
    // x" with its line end, size is 9 and level is 1, so 6 characters from index 2 give "WARN x".
    return level == std::string::npos ? s : s.substr(level + 1, s.size() - level - 2);
  }

  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  ControlLink link_;
};

TEST_F(ControlLinkTest, ClientFollowsTheLink) {
  EXPECT_EQ(link_.Client(), nullptr);
  auto c = std::make_shared<FakeClient>();
  link_.SetClient(c);
  EXPECT_EQ(link_.Client(), c);
  link_.SetClient(nullptr);
  EXPECT_EQ(link_.Client(), nullptr);
}

TEST_F(ControlLinkTest, DisconnectedCallbacksAreDroppedWithAWarning) {
  link_.PowerChanged("app1", true);
  EXPECT_EQ(OnlyLine(), "WARN Dropping control callback; not connected kind=power");
}

TEST_F(ControlLinkTest, EachCallbackPostsItsRecord) {
  auto c = std::make_shared<FakeClient>();
  link_.SetClient(c);
  store::Snapshot s;
  s.id = "20261216-070000-manual-abcdef";
  s.app_name = "app1";
  s.created_at = Time::FromUnix(1700000000);
  link_.UsageChanged("app1", 2048);
  link_.PowerChanged("app1", false);
  link_.SnapshotsChanged("app1", {});
  link_.SnapshotsChanged("app1", {s});
  MutexLock lock(c->mu);
  ASSERT_EQ(c->requests.size(), 4u);
  // In the order of the calls above. Bodies are compared as text, so a change in key order or
  // spacing fails the test too.
  std::vector<std::pair<std::string, std::string>> want = {
      {"http://control/callback/usage", R"({"name":"app1","used_kb":2048})"},
      {"http://control/callback/power", R"({"name":"app1","powered_off":false})"},
      {"http://control/callback/snapshots", R"({"name":"app1","snapshots":null})"},
      {"http://control/callback/snapshots",
       R"({"name":"app1","snapshots":[)" + DumpJSON(store::SnapshotToJSON(s)) + "]}"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& r = c->requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, want[i].first);
    EXPECT_EQ(r.body, want[i].second);
    EXPECT_EQ(r.headers["Content-Type"], "application/json");
  }
  // Accepted callbacks must leave the log empty.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ControlLinkTest, ARefusalIsLoggedAndNotRepeated) {
  auto c = std::make_shared<FakeClient>();
  c->status = 404;
  c->reason = "Not Found";
  link_.SetClient(c);
  link_.UsageChanged("app1", 1);
  {
    MutexLock lock(c->mu);
    // Post returns only after its one attempt, so a count of one here shows that the refusal
    // caused no second request.
    EXPECT_EQ(c->requests.size(), 1u);
  }
  EXPECT_EQ(OnlyLine(), "WARN Control callback refused kind=usage status=\"404 Not Found\"");
}

TEST_F(ControlLinkTest, AFailedPostIsLogged) {
  auto c = std::make_shared<FakeClient>();
  c->fail = Error::New("session shutdown");
  link_.SetClient(c);
  link_.PowerChanged("app1", true);
  {
    MutexLock lock(c->mu);
    EXPECT_EQ(c->requests.size(), 1u);
  }
  EXPECT_EQ(OnlyLine(), "WARN Control callback failed kind=power error=\"session shutdown\"");
}

}  // namespace
}  // namespace vennic::link
