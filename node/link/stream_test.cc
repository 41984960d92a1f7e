/*
 * Drives the stream routes with requests sent through a harness to a mock agent, and checks what
 * comes back: status, headers, body and whether the body ended as a complete one. Each test first
 * sets the agent calls it expects, then sends its requests, and the order matters where one
 * expectation lists several results. Files and archives are played by a fake stream that can fail
 * after its data and records being closed. The recurring question is where a failure falls: before
 * the body it must be an error answer, after its start a broken body.
 */
#include <cerrno>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/api/testing/mock.h"
#include "node/link/router.h"
#include "node/link/testing/harness.h"
#include "store/errors.h"

namespace vennic::link {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Property;
using ::testing::Return;
using ::testing::StrictMock;
using api::MockNodeAgent;
using testing::Harness;

// An archive stream that says whether it was closed.
class FakeArchive : public api::ReadCloser {
 public:
  // The flag behind closed belongs to the test and must outlive the stream. Only Close sets it,
  // not destruction, so a route that merely drops the stream is caught.
  FakeArchive(std::string data, bool* closed, bool fail_midway = false)
      : data_(std::move(data)), closed_(closed), fail_(fail_midway) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The failure comes once all data has been handed out: "abc" with fail_midway gives three
    // bytes, then the error. Without it a read of zero bytes marks the end, as the routes expect.
    if (pos_ == data_.size()) return fail_ ? Result<size_t>(Error::New("disk gone")) : size_t{0};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  vennic::Status Close() override {
    *closed_ = true;
    return Ok();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool* closed_;
  bool fail_;
};

// Fills bytes 1, 8, 15 and so on, modulo 256. As 7 is odd, a run of 256 bytes holds no value
// twice, so lost or swapped bytes show up in a comparison.
std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

class StreamRoutes : public ::testing::Test {
 protected:
  // Strict, so a call to the agent that no test announced fails the test; this is what proves that
  // a refused request never reached it.
  StrictMock<MockNodeAgent> agent_;
};

// A limit of zero or less, or one that is no number, selects OpenFile; a positive one selects
// ReadFileMax. The twenty-digit limit is held at the largest int64_t. In the last case max is
// given twice and the first value, 7, counts, while the order of name and path makes no
// difference.
TEST_F(StreamRoutes, FileReadTakesItsLimitFromTheQuery) {
  struct {
    std::string query;
    int64_t max;  // 0: the whole file
  } cases[] = {
      {"name=app1&path=a.txt&max=0", 0},
      {"name=app1&path=a.txt", 0},
      {"name=app1&path=a.txt&max=-5", 0},
      {"name=app1&path=a.txt&max=ten", 0},
      {"name=app1&path=a.txt&max=10", 10},
      {"name=app1&path=a.txt&max=99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"path=a.txt&name=app1&max=7&max=9", 7},
  };
  Harness h(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    bool closed = false;
    if (c.max == 0) {
      EXPECT_CALL(agent_, OpenFile("app1", "a.txt")).WillOnce(Return(std::make_unique<FakeArchive>("content", &closed)));
    } else {
      EXPECT_CALL(agent_, ReadFileMax("app1", "a.txt", c.max)).WillOnce(Return(std::string("content")));
    }
    auto a = h.Do("GET", "/v1/file?" + c.query, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "content");
    // Only the whole-file cases hand out a stream, so closed must stay false where a limit was
    // used.
    EXPECT_EQ(closed, c.max == 0);
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
}

// A whole file is read as it is sent, and answers exactly as the same bytes
// written at once do (the screenshot route writes its image that way):
// small files with their length, longer ones chunked.
TEST_F(StreamRoutes, WholeFileIsStreamedAndAnswersAsAWholeBody) {
  Harness h(agent_);
  // Covers an empty file, a tiny one, two sizes one byte apart, and 3145735 bytes, which is 48
  // blocks of 64 KiB and 7 bytes more, so the last read is a short one.
  for (size_t size : {size_t{0}, size_t{5}, size_t{32 * 1024}, size_t{32 * 1024 + 1}, size_t{3 << 20} + 7}) {
    SCOPED_TRACE(size);
    std::string data = Big(size);
    bool closed = false;
    EXPECT_CALL(agent_, OpenFile("app1", "big.bin")).WillOnce(Return(std::make_unique<FakeArchive>(data, &closed)));
    EXPECT_CALL(agent_, Screenshot(_)).WillOnce(Return(data));
    auto file = h.Do("GET", "/v1/file?name=app1&path=big.bin", "");
    auto whole = h.Do("POST", "/v1/screenshot", "{}");
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body_ok);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(file.body == data);
    EXPECT_TRUE(closed);
    EXPECT_EQ(file.status, whole.status);
    // Names and values are collected in the order they arrived, so the two answers must agree in
    // header order as well.
    std::vector<std::string> got, want;
    for (const auto& f : file.headers) got.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    for (const auto& f : whole.headers) want.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    EXPECT_EQ(got, want);
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
}

// A read failure before the server would have sent anything is the stream
// error, as for a file read whole; one after the body has gone out breaks
// the body off so that control never takes a shortened file for a whole one.
TEST_F(StreamRoutes, WholeFileReadFailure) {
  bool closed1 = false, closed2 = false;
  // Long enough that part of the body goes out before the failure, whereas the three bytes of
  // "abc" are still held back when theirs comes.
  std::string big = Big(100 * 1024);
  EXPECT_CALL(agent_, OpenFile("app1", "early"))
      .WillOnce(Return(std::make_unique<FakeArchive>("abc", &closed1, /*fail_midway=*/true)));
  EXPECT_CALL(agent_, OpenFile("app1", "late"))
      .WillOnce(Return(std::make_unique<FakeArchive>(big, &closed2, /*fail_midway=*/true)));
  Harness h(agent_);
  auto early = h.Do("GET", "/v1/file?name=app1&path=early", "");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "");
  EXPECT_EQ(early.Header("X-Vennic-Err"), "disk gone");
  EXPECT_TRUE(closed1);
  auto late = h.Do("GET", "/v1/file?name=app1&path=late", "");
  EXPECT_EQ(late.status, 200);
  EXPECT_FALSE(late.body_ok);
  // Any prefix passes, even an empty one, because how much arrives before the break is not fixed.
  EXPECT_TRUE(std::string_view(big).starts_with(late.body));
  // The headers went out before the read failed, so the error can no longer be named in them.
  EXPECT_FALSE(late.Has("X-Vennic-Err"));
  EXPECT_TRUE(closed2);
}

TEST_F(StreamRoutes, QueryValuesAreUnescaped) {
  bool closed = false;
  // The plus sign becomes a space, %2F a slash and %26 an ampersand. Splitting must come before
  // unescaping, or the ampersand would cut the path short.
  EXPECT_CALL(agent_, OpenFile("app1", "my docs/a&b.txt")).WillOnce(Return(std::make_unique<FakeArchive>("x", &closed)));
  Harness h(agent_);
  EXPECT_EQ(h.Do("GET", "/v1/file?name=app1&path=my+docs%2Fa%26b.txt", "").body, "x");
}

TEST_F(StreamRoutes, FileReadFailureIsTheStreamError) {
  // The message holds a line break, which would end the header early if it were sent raw; it has
  // to arrive as a space. The code is found through the wrapping, from the ENOENT underneath.
  EXPECT_CALL(agent_, OpenFile("app1", "gone"))
      .WillOnce(Return(Error::Wrap(Error::Sys("open gone", ENOENT), "read file\nsecond line")));
  EXPECT_CALL(agent_, OpenFile("app1", "odd")).WillOnce(Return(Error::New("something")));
  Harness h(agent_);
  auto a = h.Do("GET", "/v1/file?name=app1&path=gone", "");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("X-Vennic-Err"), "read file second line: open gone: no such file or directory");
  EXPECT_EQ(a.Header("X-Vennic-Err-Code"), "file_notfound");
  auto b = h.Do("GET", "/v1/file?name=app1&path=odd", "");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.Header("X-Vennic-Err"), "something");
  // An error without a code still sends the code header, only empty. Has is what tells that from a
  // missing header.
  EXPECT_TRUE(b.Has("X-Vennic-Err-Code"));
  EXPECT_EQ(b.Header("X-Vennic-Err-Code"), "");
}

// Modes are read as octal, so 755 is 493 in decimal. "789" gives 0 as a whole, since 8 is no octal
// digit and the leading 7 is not kept. 37777777777 is exactly the largest 32-bit value, and the
// longer row of sevens is held at that same value.
TEST_F(StreamRoutes, FileWritePassesTheBodyAndTheOctalMode) {
  struct {
    std::string mode;
    uint32_t want;
  } cases[] = {
      {"755", 0755}, {"", 0}, {"rwx", 0}, {"789", 0}, {"-1", 0}, {"77777777777777", 0xFFFFFFFF}, {"37777777777", 0xFFFFFFFF},
  };
  Harness h(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string got;
    EXPECT_CALL(agent_, WriteFileFrom("app1", "bin/run", _, c.want))
        .WillOnce(Invoke([&](auto&, auto&, Reader& in, uint32_t) -> vennic::Status {
          // Reads the body inside the call, as the reader is only lent to the agent for that long.
          got = *ReadAll(in);
          return Ok();
        }));
    auto a = h.Do("PUT", "/v1/file?name=app1&path=bin/run&mode=" + c.mode, "#!/bin/sh\n");
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(got, "#!/bin/sh\n");
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
  // Without a mode in the query the agent gets 0. The refusal comes back as a JSON record, not in
  // error headers, because this route answers with an RpcResp.
  EXPECT_CALL(agent_, WriteFileFrom("app1", ".ssh/x", _, 0))
      .WillOnce(Return(Error::Detail(api::ErrInvalidRequest, "managed directory")));
  EXPECT_EQ(h.Do("PUT", "/v1/file?name=app1&path=.ssh/x", "k").body,
            "{\"err\":\"invalid request: managed directory\",\"err_code\":\"invalid\"}\n");
}

TEST_F(StreamRoutes, ArchivesPassTheFormatAndAreCopiedThenClosed) {
  bool closed1 = false, closed2 = false, closed3 = false;
  std::string zip = Big(100 * 1024);
  // Matches the format by its text, so the query value must reach the agent as written; a missing
  // format arrives as empty text and is not replaced on the way.
  EXPECT_CALL(agent_, ArchiveWorkspace("app1", Property(&archive::Format::text, "zip")))
      .WillOnce(Return(std::make_unique<FakeArchive>(zip, &closed1)));
  EXPECT_CALL(agent_, ArchiveWorkspace("app1", Property(&archive::Format::text, "")))
      .WillOnce(Return(std::make_unique<FakeArchive>("tgz", &closed2)));
  EXPECT_CALL(agent_, ArchiveSnapshot("app1", "s1", Property(&archive::Format::text, "tar")))
      .WillOnce(Return(std::make_unique<FakeArchive>("half", &closed3, /*fail_midway=*/true)));
  // Fails before there is a stream to copy, so the answer can still be the stream error with its
  // code.
  EXPECT_CALL(agent_, ArchiveSnapshot("app1", "nope", _)).WillOnce(Return(store::ErrSnapshotNotFound));
  Harness h(agent_);
  auto a = h.Do("GET", "/v1/export?name=app1&format=zip", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, zip);
  EXPECT_TRUE(closed1);
  EXPECT_EQ(h.Do("GET", "/v1/export?name=app1", "").body, "tgz");
  EXPECT_TRUE(closed2);
  EXPECT_TRUE(a.body_ok);
  // A failure midway breaks the body off: control cannot take it for a
  // whole archive.
  auto half = h.Do("GET", "/v1/snapshot-export?name=app1&id=s1&format=tar", "");
  // Asks only that this is not the error answer and not a complete body; the exact status and the
  // number of bytes received are left open.
  EXPECT_NE(half.status, 500);
  EXPECT_FALSE(half.body_ok);
  EXPECT_TRUE(std::string_view("half").starts_with(half.body));
  EXPECT_TRUE(closed3);
  auto missing = h.Do("GET", "/v1/snapshot-export?name=app1&id=nope", "");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Header("X-Vennic-Err-Code"), "snap_notfound");
}

TEST_F(StreamRoutes, SendsFailBeforeTheBodyWithHeadersAndAfterItByEndingIt) {
  std::string stream = Big(200 * 1024);
  // The same request is sent three times and takes these results in turn: a full stream, a failure
  // before any byte, and a failure after "partial". The requests below must keep that order.
  EXPECT_CALL(agent_, SendAppSubvolume(_, "app1", "id1", _))
      .WillOnce(Invoke([&](const Context&, auto&, auto&, Writer& out) { return out.Write(stream); }))
      .WillOnce(Return(Error::Wrap(store::ErrAppNotFound, "send app1")))
      .WillOnce(Invoke([](const Context&, auto&, auto&, Writer& out) -> vennic::Status {
        // Puts the first bytes out, which fixes the status; from here the returned error can only
        // break the body.
        VN_TRY(out.Write("partial"));
        return Error::New("btrfs send failed");
      }));
  // The second result succeeds without writing anything, so the route itself has to produce the
  // answer's head.
  EXPECT_CALL(agent_, SendBaseSubvolume(_, "u-1", _))
      .WillOnce(Invoke([](const Context&, auto&, Writer& out) { return out.Write("base"); }))
      .WillOnce(Return(Ok()));
  Harness h(agent_);
  auto ok = h.Do("GET", "/v1/subvol-send?name=app1&id=id1", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body_ok);
  EXPECT_TRUE(ok.body == stream);
  auto before = h.Do("GET", "/v1/subvol-send?name=app1&id=id1", "");
  EXPECT_EQ(before.status, 500);
  EXPECT_EQ(before.body, "");
  EXPECT_EQ(before.Header("X-Vennic-Err"), "send app1: app not found");
  EXPECT_EQ(before.Header("X-Vennic-Err-Code"), "app_notfound");
  // Once the body has begun its status is out; the failure breaks the body
  // off so that control never takes a shortened stream for a whole one.
  auto after = h.Do("GET", "/v1/subvol-send?name=app1&id=id1", "");
  EXPECT_NE(after.status, 500);
  EXPECT_FALSE(after.body_ok);
  EXPECT_TRUE(std::string_view("partial").starts_with(after.body));
  EXPECT_FALSE(after.Has("X-Vennic-Err"));
  auto base = h.Do("GET", "/v1/base-send?uuid=u-1", "");
  EXPECT_EQ(base.body, "base");
  EXPECT_TRUE(base.body_ok);
  // An empty but successful send must be a complete answer of status 200, not a broken one.
  auto empty = h.Do("GET", "/v1/base-send?uuid=u-1", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_TRUE(empty.body_ok);
}

TEST_F(StreamRoutes, ReceivesAndExtractionReadTheBody) {
  std::string tar = Big(70 * 1024);
  std::string got_base, got_tar;
  EXPECT_CALL(agent_, ReceiveBase(_, "u-1", _)).WillOnce(Invoke([&](const Context&, auto&, Reader& in) {
    got_base = *ReadAll(in);
    return Ok();
  }));
  // The first call reads the whole archive and returns its paths; the second refuses without
  // touching the body, and the route must still answer.
  EXPECT_CALL(agent_, ExtractTar("app1", _))
      .WillOnce(Invoke([&](auto&, Reader& in) -> Result<std::vector<std::string>> {
        got_tar = *ReadAll(in);
        return std::vector<std::string>{"a.txt", "dir/b.txt"};
      }))
      .WillOnce(Return(Error::Detail(api::ErrInvalidRequest, "link in archive")));
  Harness h(agent_);
  EXPECT_EQ(h.Do("POST", "/v1/base-receive?uuid=u-1", "sendstream").body, "{\"ok\":true}\n");
  EXPECT_EQ(got_base, "sendstream");
  EXPECT_EQ(h.Do("POST", "/v1/tar?name=app1", tar).body, "{\"paths\":[\"a.txt\",\"dir/b.txt\"]}\n");
  EXPECT_TRUE(got_tar == tar);
  EXPECT_EQ(h.Do("POST", "/v1/tar?name=app1", "x").body,
            "{\"err\":\"invalid request: link in archive\",\"err_code\":\"invalid\"}\n");
}

TEST_F(StreamRoutes, ReceivedAppTakesItsSpecFromTheHeader) {
  api::ProvisionSpec spec;
  spec.id = "0123456789ab";
  spec.name = "app1";
  spec.port = 10001;
  std::string got;
  // The whole spec is compared, so fields absent from the header must keep their defaults as well
  // as the three set above matching.
  EXPECT_CALL(agent_, ReceiveApp(_, spec, _)).WillOnce(Invoke([&](const Context&, auto&, Reader& in) {
    got = *ReadAll(in);
    return Ok();
  }));
  Harness h(agent_);
  cluster::Fields f;
  // {"id":"0123456789ab","name":"app1","port":10001}
  f.set("X-Vennic-Move-Spec", "eyJpZCI6IjAxMjM0NTY3ODlhYiIsIm5hbWUiOiJhcHAxIiwicG9ydCI6MTAwMDF9");
  EXPECT_EQ(h.Do("POST", "/v1/subvol-receive", "stream", f).body, "{\"ok\":true}\n");
  EXPECT_EQ(got, "stream");

  // A missing header, one that is not base64, and the cut-off start of the good one. The single
  // expected ReceiveApp call is already used up, so passing any of these on to the agent would
  // fail the test.
  for (std::string header : {"", "not base64!", "eyJpZCI6"}) {
    SCOPED_TRACE(header);
    cluster::Fields bad;
    if (!header.empty()) bad.set("X-Vennic-Move-Spec", header);
    auto a = h.Do("POST", "/v1/subvol-receive", "stream", bad);
    EXPECT_TRUE(a.body.starts_with("{\"err\":\"bad move spec: ")) << a.body;
    // A spec that cannot be read is answered with text only; err_code is left out of the JSON
    // rather than sent empty.
    EXPECT_EQ(a.body.find("err_code"), std::string::npos);
  }
}

TEST_F(StreamRoutes, Screenshot) {
  // The length is given explicitly: one byte for the escape, three letters and four dots make 8.
  EXPECT_CALL(agent_, Screenshot(Field(&api::ScreenshotSpec::url, "http://x/")))
      .WillOnce(Return(std::string("\x89PNG....", 8)));
  Harness h(agent_);
  auto ok = h.Do("POST", "/v1/screenshot", R"({"name":"app1","url":"http://x/"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string("\x89PNG....", 8));
  // On success this route answers with image bytes, not a record, so even a bad request is
  // reported through status 500 and headers.
  auto bad = h.Do("POST", "/v1/screenshot", "<html>");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_TRUE(bad.Header("X-Vennic-Err").starts_with("bad request: ")) << bad.Header("X-Vennic-Err");
  EXPECT_EQ(bad.Header("X-Vennic-Err-Code"), "");
}

TEST_F(StreamRoutes, AssistantTurnStreamsEventsAndEndsAFailureWithAnErrorEvent) {
  api::AssistantEvent text;
  text.type = "text";
  text.text = "hello";
  api::AssistantEvent result;
  result.type = "result";
  result.result = "done";
  // The prompt decides which expectation a request meets, so these two do not depend on the order
  // of the requests.
  EXPECT_CALL(agent_, RunAssistantTurn(_, Field(&api::AssistantTurnSpec::prompt, "go"), _))
      .WillOnce(Invoke([&](const Context&, auto&, const api::AssistantEventFn& emit) {
        emit(text);
        emit(result);
        return Ok();
      }));
  EXPECT_CALL(agent_, RunAssistantTurn(_, Field(&api::AssistantTurnSpec::prompt, "fail"), _))
      .WillOnce(Return(Error::New("no sandbox image")));
  Harness h(agent_);
  auto ok = h.Do("POST", "/v1/assistant-turn", R"({"name":"app1","prompt":"go"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/x-ndjson");
  // Each event is one line of JSON closed by a line break, the last one included, so a reader can
  // split the stream on lines.
  EXPECT_EQ(ok.body, api::Encode(text) + "\n" + api::Encode(result) + "\n");
  auto failed = h.Do("POST", "/v1/assistant-turn", R"({"name":"app1","prompt":"fail"})");
  // The status is sent before the turn starts, so a failed turn still shows 200 and its error
  // arrives as the final event.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "{\"type\":\"error\",\"error_msg\":\"no sandbox image\"}\n");
  // An empty body fails to decode before anything is sent, which leaves room for a proper error
  // status.
  auto bad = h.Do("POST", "/v1/assistant-turn", "");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.Header("X-Vennic-Err").starts_with("bad request: "));
}

}  // namespace
}  // namespace vennic::link
