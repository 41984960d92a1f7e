/*
 * Checks the terminal route from single frames up to whole connections. The frame tests feed the
 * reader from a source that splits its input at chosen sizes. The route tests run the router in a
 * harness, write a raw request and frames as control would, and compare what comes back. Behind
 * the route stands a fake shell whose state is guarded by one mutex, because the route reads and
 * writes it from two threads.
 */
#include "node/link/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "node/api/testing/mock.h"
#include "node/link/testing/harness.h"

namespace vennic::link {
namespace {

using ::testing::Return;
using ::testing::StrictMock;
using testing::Harness;
using testing::ReadN;

// Builds the wire form of one frame. A payload of 300 bytes gets the length bytes 0x01 and 0x2c;
// above 65535 the length would no longer fit.
std::string Frame(char type, std::string_view payload) {
  std::string f(1, type);
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size() & 0xff));
  f.append(payload);
  return f;
}

// Gives its data a few bytes at a time.
class Trickle : public cluster::Reader {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The end is a zero-byte read by default, or an error when fail_at_end_ is set, so both ways
    // of ending can be tried.
    if (pos_ == data_.size()) return fail_at_end_ ? Result<size_t>(Error::New("reset")) : size_t{0};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  bool fail_at_end_ = false;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(FrameReader, ReadsSplitFramesAndStopsAtATruncatedOne) {
  std::string big(65535, 'x');
  std::string input = Frame('d', "ls\n") + Frame('d', "") + Frame('r', std::string("\x00\x50\x00\x18", 4)) +
                      Frame('r', "abc") + Frame('z', "0123456789") + Frame('d', big) + Frame('d', "tail");
  // Leaves the last frame announcing four payload bytes but carrying only "ta".
  input.resize(input.size() - 2);  // the last frame is cut short
  // One byte at a time splits every header, 7 puts the cuts at shifting places, and 5000 exceeds
  // the reader's 4096-byte buffer, so there the buffer sets the size of a read.
  for (size_t step : {size_t{1}, size_t{7}, size_t{5000}}) {
    SCOPED_TRACE(step);
    Trickle src(input.substr(3), step);
    // The first three bytes are exactly the header of "ls\n", so its payload has to come from src
    // once the buffered part is used up.
    FrameReader r(src, input.substr(0, 3));  // a header already buffered
    std::vector<std::pair<char, std::string>> got;
    while (auto f = r.Next()) got.emplace_back(f->type, f->payload);
    // Seven frames went in. The reader passes on the odd resize and the unknown type 'z' unjudged;
    // just the truncated one is missing.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], std::make_pair('d', std::string("ls\n")));
    EXPECT_EQ(got[1], std::make_pair('d', std::string()));
    EXPECT_EQ(got[2].second.size(), 4u);
    EXPECT_EQ(got[3], std::make_pair('r', std::string("abc")));
    EXPECT_EQ(got[4], std::make_pair('z', std::string("0123456789")));
    EXPECT_EQ(got[5].second, big);
    EXPECT_FALSE(r.Next());
  }
}

TEST(FrameReader, AReadFailureEndsTheFrames) {
  // The second frame stops inside its header, and the read after it fails instead of reporting an
  // end.
  Trickle src(Frame('d', "a") + "d\x00", 3);
  src.fail_at_end_ = true;
  FrameReader r(src);
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Next());
}

TEST(ResizeOf, OnlyAFourBytePayload) {
  // The explicit length of 4 is needed: built from the bare literal, the string would stop at the
  // leading zero byte.
  EXPECT_EQ(ResizeOf(std::string("\x00\x50\x00\x18", 4)), std::make_pair(uint16_t{80}, uint16_t{24}));
  EXPECT_EQ(ResizeOf(std::string("\xff\xff\x01\x00", 4)), std::make_pair(uint16_t{65535}, uint16_t{256}));
  EXPECT_FALSE(ResizeOf("abc"));
  EXPECT_FALSE(ResizeOf("abcde"));
}

// A terminal whose shell prints a prompt, echoes input and exits on "exit".
class FakeTerminal : public api::TerminalSession {
 public:
  explicit FakeTerminal(bool fail_writes = false) : fail_writes_(fail_writes) {}
  ~FakeTerminal() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    MutexLock lock(mu_);
    // Blocks like a real terminal until there is output, the shell has exited or the session is
    // closed. The wake-up on close is what lets the route's output thread finish after a failed
    // input write.
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !out_.empty() || exited_ || closed_; });
    // Tested after the wait, so output still pending at exit or close is delivered before the end
    // is reported.
    if (out_.empty()) return size_t{0};
    size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.data(), n, buf.data());
    out_.erase(0, n);
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    MutexLock lock(mu_);
    if (fail_writes_ || closed_) return Error::New("input/output error");
    writes_.emplace_back(data);
    // Not echoed, so after "exit\n" a test expects no further output.
    if (data == "exit\n") {
      exited_ = true;
    } else {
      out_.append(data);
    }
    cv_.notify_all();
    return data.size();
  }
  vennic::Status Resize(uint16_t c, uint16_t r) override {
    MutexLock lock(mu_);
    sizes_.emplace_back(c, r);
    return Ok();
  }
  vennic::Status Close() override {
    MutexLock lock(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  void Print(std::string_view s) {
    MutexLock lock(mu_);
    out_.append(s);
    cv_.notify_all();
  }

  Mutex mu_;
  CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  std::vector<std::pair<uint16_t, uint16_t>> sizes_ GUARDED_BY(mu_);
  int closes_ GUARDED_BY(mu_) = 0;
  bool exited_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool fail_writes_ GUARDED_BY(mu_);
};

// Hands out one terminal the test keeps an eye on.
struct Opener {
  FakeTerminal* last = nullptr;
  bool fail_writes = false;
  Result<std::unique_ptr<api::TerminalSession>> operator()(const std::string&) {
    auto t = std::make_unique<FakeTerminal>(fail_writes);
    // Printed before the route gets the terminal, so the prompt precedes any echo.
    t->Print("$ ");
    last = t.get();
    return std::unique_ptr<api::TerminalSession>(std::move(t));
  }
};

std::string ReadToEnd(cluster::Reader& r) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Terminal, SwitchesThenRelaysInputResizesAndOutput) {
  StrictMock<api::MockNodeAgent> agent;
  Opener open;
  EXPECT_CALL(agent, Terminal("app1")).WillOnce([&](const std::string& n) { return open(n); });
  Harness h(agent);
  auto s = h.Open();
  // The request and the first frames in one write: what the server read
  // past the request must reach the terminal.
  ASSERT_TRUE(s->WriteString("GET /v1/terminal/app1 HTTP/1.1\r\nHost: node\r\n\r\n" + Frame('d', "hi\n")).ok());
  EXPECT_EQ(ReadN(*s, kSwitchingProtocols.size()), kSwitchingProtocols);
  // The two-byte prompt and the three-byte echo may arrive in separate reads; ReadN gathers them.
  EXPECT_EQ(ReadN(*s, 5), "$ hi\n");
  ASSERT_TRUE(s->WriteString(Frame('r', std::string("\x00\x50\x00\x18", 4)) + Frame('r', "xyz") +
                             Frame('q', "0123456789") + Frame('d', "") + Frame('d', "pwd\n"))
                  .ok());
  // The three-byte resize and the 'q' frame must be skipped with their payloads, or the next
  // header would be read from the wrong place. The empty data frame echoes nothing, so "pwd\n"
  // comes next.
  EXPECT_EQ(ReadN(*s, 4), "pwd\n");
  ASSERT_TRUE(s->WriteString(Frame('d', "exit\n")).ok());
  // The shell exited: the output ends; once control ends its side the
  // terminal closes.
  ASSERT_TRUE(s->CloseWrite().ok());
  EXPECT_EQ(ReadToEnd(*s), "");
}

TEST(Terminal, RecordsWritesAndResizesInOrder) {
  // Observed through a terminal the test owns.
  StrictMock<api::MockNodeAgent> agent;
  auto term = std::make_shared<FakeTerminal>();
  // Forwards to the test's terminal and does not close it when destroyed. The fake's own
  // destructor calls Close, but the test still holds it at the checks, so closes_ counts the
  // route's calls alone.
  class Shared : public api::TerminalSession {
   public:
    explicit Shared(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
    Result<size_t> Read(std::span<char> b) override { return t_->Read(b); }
    Result<size_t> Write(std::string_view d) override { return t_->Write(d); }
    vennic::Status Resize(uint16_t c, uint16_t r) override { return t_->Resize(c, r); }
    vennic::Status Close() override { return t_->Close(); }

   private:
    std::shared_ptr<FakeTerminal> t_;
  };
  EXPECT_CALL(agent, Terminal("app1")).WillOnce([&](const std::string&) {
    return Result<std::unique_ptr<api::TerminalSession>>(std::make_unique<Shared>(term));
  });
  Harness h(agent);
  auto s = h.Open();
  ASSERT_TRUE(s->WriteString("GET /v1/terminal/app1 HTTP/1.1\r\nHost: node\r\n\r\n").ok());
  EXPECT_EQ(ReadN(*s, kSwitchingProtocols.size()), kSwitchingProtocols);
  ASSERT_TRUE(s->WriteString(Frame('r', std::string("\x00\x50\x00\x18", 4)) + Frame('r', "abcde") +
                             Frame('x', "0123456789") + Frame('d', "") + Frame('d', "a") + Frame('d', "exit\n") +
                             "d\x00")  // a frame cut short
                  .ok());
  ASSERT_TRUE(s->CloseWrite().ok());
  EXPECT_EQ(ReadToEnd(*s), "a");
  // Reading to the end means the route closed the stream, after the session.
  MutexLock lock(term->mu_);
  // The empty frame shows up as an empty write, because the route writes once even for no data.
  EXPECT_EQ(term->writes_, (std::vector<std::string>{"", "a", "exit\n"}));
  // The five-byte resize left no entry; 0x0050 and 0x0018 are 80 and 24.
  EXPECT_EQ(term->sizes_, (std::vector<std::pair<uint16_t, uint16_t>>{{80, 24}}));
  EXPECT_EQ(term->closes_, 1);
}

TEST(Terminal, AFailedInputWriteEndsTheTerminalAtOnce) {
  StrictMock<api::MockNodeAgent> agent;
  Opener open;
  // Only input fails. The prompt printed beforehand still arrives, which shows that the relay was
  // running before the write broke it.
  open.fail_writes = true;
  EXPECT_CALL(agent, Terminal("app1")).WillOnce([&](const std::string& n) { return open(n); });
  Harness h(agent);
  auto s = h.Open();
  ASSERT_TRUE(s->WriteString("GET /v1/terminal/app1 HTTP/1.1\r\nHost: node\r\n\r\n").ok());
  EXPECT_EQ(ReadN(*s, kSwitchingProtocols.size()), kSwitchingProtocols);
  EXPECT_EQ(ReadN(*s, 2), "$ ");
  ASSERT_TRUE(s->WriteString(Frame('d', "ls\n")).ok());
  // Without control ending its side, the route ends the stream itself.
  EXPECT_EQ(ReadToEnd(*s), "");
}

TEST(Terminal, ARefusedTerminalIsAPlainError) {
  StrictMock<api::MockNodeAgent> agent;
  // The refusal comes before the route takes over the connection, so an ordinary HTTP client can
  // read the answer.
  EXPECT_CALL(agent, Terminal("ghost")).WillOnce(Return(Error::New("app not found")));
  Harness h(agent);
  auto a = h.Do("GET", "/v1/terminal/ghost", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "app not found\n");
}

}  // namespace
}  // namespace vennic::link
