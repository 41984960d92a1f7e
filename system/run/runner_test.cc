/*
 * Runs real shell commands through RootRunner and checks the exact text, status and error each
 * operation gives back. The cases cover an empty argument list, failure, timeout, a kept tail,
 * separate standard output, streaming and calls from many threads. They need sh, wc, tr and cat on
 * PATH, and each test makes its own runner.
 */
#include "system/run/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vennic::run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(RootRunner, EmptyArgumentListFromEveryOperation) {
  RootRunner r;
  EXPECT_TRUE(r.Run({}).status.error().Is(ErrNoCommand));
  EXPECT_TRUE(r.RunTimeout(1s, {}).status.error().Is(ErrNoCommand));
  EXPECT_TRUE(r.RunSplit(1s, {}).status.error().Is(ErrNoCommand));
  Status st = r.Stream(Context(), nullptr, nullptr, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no command given");
}

TEST(RootRunner, FailedCommandNamesCommandCauseAndOutput) {
  RootRunner r;
  Args args = {"sh", "-c", "echo oops >&2; exit 2"};
  Output o = r.Run(args);
  ASSERT_FALSE(o.ok());
  // The arguments are joined without quoting, and the error drops the final newline that o.text
  // keeps.
  EXPECT_EQ(o.status.error().message(), "sh -c echo oops >&2; exit 2 failed: exit status 2: oops");
  EXPECT_EQ(o.status.error().ExitStatus(), 2);
  EXPECT_EQ(o.text, "oops\n");
}

TEST(RootRunner, RunKeepsTheOutputUntrimmedAndInterleaved) {
  RootRunner r;
  Output o = r.Run({"sh", "-c", "echo a; echo b >&2; echo c"});
  ASSERT_TRUE(o.ok());
  // This order can only come out if both streams are captured together as they are written;
  // joining two separate captures would give a, c, b.
  EXPECT_EQ(o.text, "a\nb\nc\n");
}

TEST(RootRunner, RunTimeoutKillsAndReports) {
  RootRunner r;
  // The sleep far outlasts the limit, so the command can end in time only by being killed, while
  // "started" is printed well before the 200 ms are over.
  Output o = r.RunTimeout(200ms, {"sh", "-c", "echo started; sleep 604"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().message(), "sh -c echo started; sleep 604 failed: signal: killed: started");
  EXPECT_TRUE(o.status.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(o.text, "started\n");
}

TEST(RootRunner, RunTimeoutTailKeepsTheEndInTextAndError) {
  RootRunner r;
  // "last" and its newline are exactly 5 bytes, so a keep of 5 drops the whole first line. The
  // error then shows the same tail, trimmed to "last".
  Output o = r.RunTimeoutTail(Context(), 10s, 5, {"sh", "-c", "echo first; echo last; exit 3"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().message(), "sh -c echo first; echo last; exit 3 failed: exit status 3: last");
  EXPECT_EQ(o.status.error().ExitStatus(), 3);
  EXPECT_EQ(o.text, "last\n");
}

TEST(RootRunner, RunSplitGivesStandardOutputApart) {
  RootRunner r;
  // A limit of 0s means no limit here, so the command runs and its own exit status 1 is the
  // failure. Standard output is still handed over apart, without the warning.
  Output o = r.RunSplit(0s, {"sh", "-c", "echo 256; echo 'WARNING: rescan' >&2; exit 1"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.out, "256\n");
  EXPECT_THAT(o.status.error().message(), HasSubstr("WARNING: rescan"));
  EXPECT_THAT(o.status.error().message(), HasSubstr("256"));
}

TEST(RootRunner, StreamWithoutStreams) {
  RootRunner r;
  // No input: an empty standard input.
  StringWriter out;
  ASSERT_TRUE(r.Stream(Context(), nullptr, &out, {"wc", "-c"}).ok());
  // wc counts 0 bytes and ends, which shows that it met end of file at once and did not wait on an
  // inherited input.
  EXPECT_EQ(out.data(), "0\n");
  // No output: standard output discarded; only standard error in the error.
  Status st = r.Stream(Context(), nullptr, nullptr, {"sh", "-c", "printf 'out%s' put; echo err-word >&2; exit 3"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("failed: exit status 3: err-word"));
  // The script builds the word from "out%s" and "put" because the error also quotes the command
  // line; written whole there, the word would be found even with standard output discarded.
  EXPECT_THAT(st.error().message(), Not(HasSubstr("output")));
}

TEST(RootRunner, StreamCarriesInputToOutput) {
  RootRunner r;
  StringReader in("hello stream");
  StringWriter out;
  ASSERT_TRUE(r.Stream(Context(), &in, &out, {"tr", "a-z", "A-Z"}).ok());
  EXPECT_EQ(out.data(), "HELLO STREAM");
}

TEST(RootRunner, ConcurrentCallsShareNothing) {
  RootRunner r;
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of got, which was sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      StringReader in("input " + std::to_string(i));
      StringWriter out;
      if (i % 2 == 0) {
        // With sh -c, the first argument after the script becomes $0, so i = 4 prints "4" and a
        // newline.
        got[i] = r.Run({"sh", "-c", "echo $0", std::to_string(i)}).text;
      } else if (r.Stream(Context(), &in, &out, {"cat"}).ok()) {
        got[i] = out.data();
      }
    });
  }
  // The joins must come before got is read below.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], i % 2 == 0 ? std::to_string(i) + "\n" : "input " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vennic::run
