#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/api/testing/mock.h"

namespace vennic::api {
namespace {

using ::testing::_;
using ::testing::Return;

// What the router does with an agent: call it through the interface and ask
// at run time whether it also reads the node's journal.
TEST(AgentTest, CalledThroughTheInterface) {
  MockNodeAgent mock;
  EXPECT_CALL(mock, Exec(_, "blog", "ls", Duration(std::chrono::seconds(30))))
      .WillOnce(Return(Result<ExecResult>(ExecResult{"a\n", 0, false, false})));
  EXPECT_CALL(mock, Ensure(_)).WillOnce(Return(Result<std::string>(Detailf(ErrPoweredOff, "{}", "blog"))));

  NodeAgent& agent = mock;
  auto r = agent.Exec(Context(), "blog", "ls", std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "a\n");
  auto e = agent.Ensure("blog");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrPoweredOff));
  EXPECT_EQ(dynamic_cast<SystemLogReader*>(&agent), nullptr);

  struct WithJournal : MockNodeAgent, SystemLogReader {
    Result<std::string> SystemLogs(int64_t) override { return std::string("journal"); }
  } full;
  NodeAgent& with_logs = full;
  auto* logs = dynamic_cast<SystemLogReader*>(&with_logs);
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(*logs->SystemLogs(400), "journal");
}

}  // namespace
}  // namespace vennic::api
