/*
 * Pins the text of a record through FormatRecord, and the time stamp and level filter through a
 * sink that collects lines.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vennic::log {
namespace {

using namespace std::chrono_literals;

TEST(Log, RecordForm) {
  EXPECT_EQ(FormatRecord(Level::kInfo, "App started", {{"app", "blog"}, {"uid", 1065536}, {"took", 1500ms}}),
            "INFO App started app=blog uid=1065536 took=1.5s");
  EXPECT_EQ(FormatRecord(Level::kWarn, "Failed", {{"error", Error::New("exit status 1: no such app")}, {"path", ""}}),
            R"(WARN Failed error="exit status 1: no such app" path="")");
  // A backslash alone does not call for quotes, so bs stays bare and unescaped; the newline does,
  // and comes out as a backslash and an n.
  EXPECT_EQ(FormatRecord(Level::kError, "X", {{"v", "a=b"}, {"q", "say \"hi\""}, {"nl", "a\nb"}, {"bs", "c:\\x"}}),
            R"(ERROR X v="a=b" q="say \"hi\"" nl="a\nb" bs=c:\x)");
}

TEST(Log, LineHasLocalStampAndDebugIsHidden) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Debug("Hidden");
  Info("Shown", {{"k", true}});
  SetLevel(Level::kDebug);
  Debug("Now shown");
  // Level and sink are process-wide. Both are put back before the assertions, because ASSERT_EQ
  // may return early and the sink refers to the local lines.
  SetLevel(Level::kInfo);
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Shown k=true\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find("DEBUG Now shown"), std::string::npos);
}

}  // namespace
}  // namespace vennic::log
