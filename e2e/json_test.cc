// JSON bodies that control could use against the root daemon. The cases
// join suites of e2e_test.cc, so they run within its order, while the
// daemon is up.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace vennic::e2e {
namespace {

TEST(BadInput, NestedJSONBodiesAreRefusedAndTheDaemonLives) {
  Harness* h = RunningHarness();
  if (h == nullptr) GTEST_SKIP() << "the suite's daemon is not up";
  std::string deep_objects;
  for (int i = 0; i < 8000; ++i) deep_objects += R"({"a":)";
  deep_objects += "0";
  for (int i = 0; i < 8000; ++i) deep_objects += R"(,"b":2})";
  for (const std::string& body :
       {R"({"name":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"b":0})", deep_objects}) {
    Answer a = h->control().Request("POST", "/v1/heartbeat", body);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.body, R"({"err":"bad request: JSON nested deeper than 512 levels"})" "\n");
    ASSERT_EQ(::kill(h->daemon_pid(), 0), 0) << h->Log();
  }
  // And it goes on answering.
  EXPECT_TRUE(h->control().Request("POST", "/v1/heartbeat", "{}").JSON().contains("heartbeat"));
}

}  // namespace
}  // namespace vennic::e2e
