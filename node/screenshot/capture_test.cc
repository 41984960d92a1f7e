/*
 * Checks IsMostlyBlank against generated PNGs, then Capture against a scripted DevTools peer on a
 * loopback port, then Capture against an installed Chromium. A test hands FakeChrome a script that
 * maps one request to the messages sent back, calls Capture with the peer's address, and compares
 * the picture, the error text or the recorded requests. The script runs on a connection thread
 * while the test thread waits inside Capture, so a test looks at the recorded requests after
 * Capture returns. Quick cuts the waits to fractions of a second, and the budgets are chosen
 * against those values.
 */
#include "node/screenshot/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "base/mutex.h"
#include "node/screenshot/testing/server.h"
#include "system/run/spawn.h"
#include "system/run/testing/captured.h"

namespace vennic::screenshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- PNG helpers ----

struct Pixel {
  uint8_t r, g, b;
};

// An 8-bit RGB PNG of w x h pixels of fill, with the given pixels changed.
std::string EncodePNG(uint32_t w, uint32_t h, Pixel fill, const std::vector<std::tuple<uint32_t, uint32_t, Pixel>>& dots = {}) {
  std::vector<uint8_t> px(size_t{w} * h * 3);
  for (size_t i = 0; i < size_t{w} * h; i++) {
    px[i * 3] = fill.r;
    px[i * 3 + 1] = fill.g;
    px[i * 3 + 2] = fill.b;
  }
  for (const auto& [x, y, p] : dots) {
    // Row by row: in a 2 by 2 picture the dot (1, 1) starts at (1 * 2 + 1) * 3 = 9, the last
    // pixel. Nothing checks the range, so x must stay below w and y below h.
    size_t i = (size_t{y} * w + x) * 3;
    px[i] = p.r;
    px[i + 1] = p.g;
    px[i + 2] = p.b;
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  // SPNG_FMT_PNG says the pixels already have the layout the header describes. A failure leaves
  // the returned string empty.
  int rc = spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::string out;
  if (rc == 0) {
    size_t len = 0;
    int err = 0;
    // The library hands this buffer over to the caller, hence the free after the copy.
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf != nullptr) out.assign(static_cast<char*>(buf), len);
    free(buf);
  }
  spng_ctx_free(ctx);
  return out;
}

// Holds four bytes a pixel whatever the PNG had. At drops the alpha byte and does not check its
// range.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  Pixel At(uint32_t x, uint32_t y) const {
    size_t i = (size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

std::optional<Decoded> DecodePNG(const std::string& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  Decoded d;
  spng_ihdr ihdr{};
  size_t size = 0;
  bool ok = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    d.rgba.resize(size);
    ok = spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  d.width = ihdr.width;
  d.height = ihdr.height;
  return d;
}

constexpr Pixel kWhite{255, 255, 255};
constexpr Pixel kBlack{0, 0, 0};

// A PNG of one white pixel whose header announces w by h.
std::string Announcing(uint32_t w, uint32_t h) {
  std::string png = EncodePNG(1, 1, kWhite);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The 8-byte signature and the 4-byte chunk length come first, then the type at 12, the width at
  // 16, the height at 20, and the CRC at 29.
  put32(16, w);
  put32(20, h);
  uint32_t crc = 0xffffffff;  // over the chunk's type and data
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(png[i]);
    // 0 - (crc & 1) is all ones for a set low bit and zero otherwise, so the polynomial is mixed
    // in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  // With the old checksum a decoder would reject the header itself, and the case would no longer
  // reach the pixel limit.
  put32(29, ~crc);
  return png;
}

TEST(BlankTest, SamplesEverySecondPixelAgainstNearWhite) {
  struct Case {
    std::string what;
    std::string png;
    bool blank;
  };
  // In a 2 by 2 picture (0, 0) is the one sample, so a dot at (1, 1) goes unseen. One row more
  // than the window, 1280 * 801 = 1025280 pixels, passes the limit of 1024000, so even a white
  // picture is not called blank.
  std::vector<Case> cases = {
      {"black dot at the top left", EncodePNG(2, 2, kWhite, {{0, 0, kBlack}}), false},
      {"all white", EncodePNG(2, 2, kWhite), true},
      {"black dot off the sampled grid", EncodePNG(2, 2, kWhite, {{1, 1, kBlack}}), true},
      {"248 counts as white", EncodePNG(4, 4, Pixel{248, 255, 255}), true},
      {"247 does not", EncodePNG(4, 4, Pixel{255, 255, 247}), false},
      // 100 x 100 samples 2500 pixels: one dark sample is 4 in 10000, not blank;
      // 200 x 200 samples 10000: two dark samples are 2 in 10000, blank.
      {"one dark sample in 2500", EncodePNG(100, 100, kWhite, {{50, 50, kBlack}}), false},
      {"two dark samples in 10000", EncodePNG(200, 200, kWhite, {{0, 0, kBlack}, {2, 0, kBlack}}), true},
      {"three dark samples in 10000", EncodePNG(200, 200, kWhite, {{0, 0, kBlack}, {2, 0, kBlack}, {4, 0, kBlack}}),
       false},
      {"white at the most pixels", EncodePNG(kWindowWidth, kWindowHeight, kWhite), true},
      {"white past the most pixels", EncodePNG(kWindowWidth, kWindowHeight + 1, kWhite), false},
      {"a tiny PNG announcing 8000 by 8000", Announcing(8000, 8000), false},
      {"not a PNG", "GIF89a not really", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMostlyBlank(c.png), c.blank) << c.what;
  }
}

// ---- A scripted DevTools peer ----

// Answers the target list and one WebSocket per connection; each request is
// recorded and answered by the script (which may return nothing, or events
// and replies).
class FakeChrome {
 public:
  using Script = std::function<std::vector<Json>(const Json& request)>;

  // An empty targets string stands for the default list, which has to wait until the port is known
  // because its URLs carry it.
  FakeChrome(Script script, std::string targets = "")
      : script_(std::move(script)), targets_(std::move(targets)), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (targets_.empty()) {
      // The browser target comes first, so a client that took the first entry instead of the first
      // page would attach to the wrong one.
      targets_ = fmt::format(
          R"([{{"type":"browser","webSocketDebuggerUrl":"ws://127.0.0.1:{0}/devtools/browser/b"}},)"
          R"({{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:{0}/devtools/page/p1","id":"p1"}}])",
          port_);
    }
    // Started last: the threads read targets_ without a lock, so it must not change from here on.
    thread_ = std::thread([this] { Accept(); });
  }
  ~FakeChrome() {
    // The flag alone would not wake a blocked accept; shutting the listening socket down makes it
    // return with an error. Once that thread is joined, no connection thread is added.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> conns;
    {
      MutexLock lock(mu_);
      // Joined outside the lock, since Serve takes mu_ to record a request and a join under it
      // could deadlock. A connection thread ends when its client closes, so Capture must have
      // returned before the peer is destroyed.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> Methods() const {
    MutexLock lock(mu_);
    return methods_;
  }
  std::vector<Json> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  int list_fetches() const { return list_fetches_; }
  // Whether the client closed its WebSocket with 1000 "done" (waiting a
  // moment for the server's side to see it).
  bool ClosedWithDone() const {
    for (int i = 0; i < 200 && !closed_with_done_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return closed_with_done_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      MutexLock lock(mu_);
      conns_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(sock, buf, req, ec);
    if (ec) return;
    // One port serves both kinds of request: the HTTP request is read first and, if it asks for no
    // upgrade, counts as a fetch of the target list whatever its path.
    if (!websocket::is_upgrade(req)) {
      list_fetches_++;
      beast::http::response<beast::http::string_body> resp{beast::http::status::ok, 11};
      resp.set(beast::http::field::content_type, "application/json");
      resp.body() = targets_;
      resp.prepare_payload();
      beast::http::write(sock, resp, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(req, ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) {
        // Beast answers the close frame within read and then reports error::closed. A dropped
        // connection gives another error and leaves the flag unset, as does another code or
        // reason.
        if (ec == websocket::error::closed && ws.reason().code == websocket::close_code::normal &&
            ws.reason().reason == "done") {
          closed_with_done_ = true;
        }
        return;
      }
      auto j = ParseJSON(beast::buffers_to_string(in.data()));
      if (!j.ok()) return;
      std::vector<Json> out;
      {
        MutexLock lock(mu_);
        methods_.push_back((*j)["method"].get<std::string>());
        requests_.push_back(*j);
      }
      // Called without mu_, so a slow script does not hold up the accessors. An empty answer
      // leaves the client waiting, which is how the timeout cases work.
      out = script_(*j);
      for (const auto& m : out) {
        ws.text(true);
        ws.write(asio::buffer(DumpJSON(m)), ec);
        if (ec) return;
      }
    }
  }

  Script script_;
  std::string targets_;
  // Declared ahead of acceptor_, which is built on it. It is never run: the peer uses blocking
  // calls throughout.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> list_fetches_{0};
  std::atomic<bool> closed_with_done_{false};
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::vector<std::string> methods_ GUARDED_BY(mu_);
  std::vector<Json> requests_ GUARDED_BY(mu_);
};

// The reply carries the request's id, by which a client matches the two; an event, as Lifecycle
// builds it, has a method and no id.
Json Reply(const Json& req, Json result = Json::object()) { return Json{{"id", req["id"]}, {"result", result}}; }
Json Lifecycle(const std::string& name) {
  return Json{{"method", "Page.lifecycleEvent"}, {"params", {{"frameId", "f"}, {"name", name}}}};
}
Json Shot(const Json& req, const std::string& png) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 10 bytes
  // need 16 characters and a buffer of 17. The count it returns leaves the NUL out, so the resize
  // drops it.
  std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
  b64.resize(static_cast<size_t>(n));
  return Reply(req, Json{{"data", b64}});
}

// The waits keep their proportions: 600 ms of attaching with 100 ms between tries leaves room for
// the repeated list fetches that the Failures test expects.
CaptureTimings Quick() {
  CaptureTimings t;
  t.attach = std::chrono::milliseconds(600);
  t.attach_retry = std::chrono::milliseconds(100);
  t.call = std::chrono::milliseconds(500);
  t.load_cap = std::chrono::milliseconds(400);
  t.grace = std::chrono::milliseconds(50);
  t.poll = std::chrono::milliseconds(50);
  return t;
}

// Pictures with different bytes, so a test can tell which shot came back. The blue one is not
// blank although its blue is 255: red and green are below 248.
const std::string kPageA = EncodePNG(8, 8, kBlack);
const std::string kPageB = EncodePNG(8, 8, Pixel{0, 0, 255});
const std::string kBlankPage = EncodePNG(8, 8, kWhite);

TEST(CaptureTest, PaintedPageWithCookieFollowsTheProtocol) {
  int shots = 0;
  FakeChrome chrome([&](const Json& req) -> std::vector<Json> {
    std::string m = req["method"];
    if (m == "Page.navigate") {
      // The init event arrives ahead of the reply, so the client has to pick its reply by id and
      // pass over an event that is no paint.
      return {Lifecycle("init"), Reply(req, {{"frameId", "f"}}), Lifecycle("firstContentfulPaint"),
              Lifecycle("networkIdle")};
    }
    if (m == "Page.captureScreenshot") return {Shot(req, ++shots == 1 ? kPageA : kPageB)};
    return {Reply(req)};
  });
  Cookie cookie{"sid", "s3cret", true};
  auto png = Capture(Context(), chrome.BaseURL(), "https://app.example.com/x", std::chrono::seconds(5), cookie, Quick());
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(*png, kPageB);  // the grace look's picture
  // The cookie is set before the navigation, so the first load already carries it. Two shots: the
  // one after the paint and the grace look.
  EXPECT_THAT(chrome.Methods(),
              ElementsAre("Page.enable", "Page.setLifecycleEventsEnabled", "Page.bringToFront", "Network.enable",
                          "Network.setCookie", "Page.navigate", "Page.captureScreenshot", "Page.captureScreenshot"));
  auto reqs = chrome.Requests();
  for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(reqs[i]["id"], i + 1);
  EXPECT_FALSE(reqs[0].contains("params"));
  EXPECT_EQ(DumpJSON(reqs[1]["params"]), R"({"enabled":true})");
  EXPECT_EQ(DumpJSON(reqs[4]["params"]),
            R"({"name":"sid","value":"s3cret","url":"https://app.example.com/x","path":"/","secure":true,)"
            R"("httpOnly":true,"sameSite":"Lax"})");
  EXPECT_EQ(DumpJSON(reqs[5]["params"]), R"({"url":"https://app.example.com/x"})");
  EXPECT_EQ(DumpJSON(reqs[6]["params"]), R"({"format":"png"})");
  // The connection is closed with 1000 "done" before Capture returns.
  EXPECT_TRUE(chrome.ClosedWithDone());
}

TEST(CaptureTest, BlankGraceLookKeepsTheFirstPicture) {
  int shots = 0;
  FakeChrome chrome([&](const Json& req) -> std::vector<Json> {
    std::string m = req["method"];
    // Page.navigate gets no reply here, just events, so the paint signal has to carry the capture
    // on by itself. The event names differ from those in the test above and must count the same.
    if (m == "Page.navigate") return {Lifecycle("firstMeaningfulPaint"), Lifecycle("networkAlmostIdle")};
    if (m == "Page.captureScreenshot") return {Shot(req, ++shots == 1 ? kPageA : kBlankPage)};
    return {Reply(req)};
  });
  auto png = Capture(Context(), chrome.BaseURL(), "http://a/", std::chrono::seconds(5), std::nullopt, Quick());
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(*png, kPageA);
  EXPECT_THAT(chrome.Methods(), ElementsAre("Page.enable", "Page.setLifecycleEventsEnabled", "Page.bringToFront",
                                            "Page.navigate", "Page.captureScreenshot", "Page.captureScreenshot"));
}

TEST(CaptureTest, UnpaintedPageIsPolledUntilItSettles) {
  FakeChrome chrome([&](const Json& req) -> std::vector<Json> {
    std::string m = req["method"];
    // The network goes quiet but no paint is signalled, so the capture turns to polling.
    if (m == "Page.navigate") return {Reply(req, {{"frameId", "f"}}), Lifecycle("networkIdle")};
    if (m == "Page.captureScreenshot") return {Shot(req, kPageA)};
    return {Reply(req)};
  });
  auto png = Capture(Context(), chrome.BaseURL(), "http://a/", std::chrono::seconds(5), std::nullopt, Quick());
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(*png, kPageA);
  // Two equal polls, then the grace look.
  auto methods = chrome.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Page.captureScreenshot"), 3);
}

TEST(CaptureTest, Failures) {
  struct Case {
    std::string what;
    FakeChrome::Script script;
    std::string targets;  // empty: one page target
    std::string want;
  };
  // Sends no lifecycle event and a white picture for each shot, so the capture polls until its
  // budget is spent.
  auto answer_all = [](const Json& req) -> std::vector<Json> {
    if (req["method"] == "Page.captureScreenshot") return {Shot(req, kBlankPage)};
    return {Reply(req)};
  };
  std::vector<Case> cases = {
      {"blank for the whole budget", answer_all, "",
       "page was still blank after 300ms; not storing an empty preview"},
      {"no reply", [](const Json&) { return std::vector<Json>{}; }, "", "Page.enable: timed out"},
      {"error reply",
       [](const Json& req) { return std::vector<Json>{Json{{"id", req["id"]}, {"error", {{"code", -32000}, {"message", "boom"}}}}}; },
       "", "Page.enable: boom"},
      {"no page target", answer_all, R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])",
       "chrome did not open its debugging port: chrome has no page target yet"},
      {"screenshot not base64",
       [](const Json& req) -> std::vector<Json> {
         if (req["method"] == "Page.navigate") return {Lifecycle("firstContentfulPaint"), Lifecycle("networkIdle")};
         if (req["method"] == "Page.captureScreenshot") return {Reply(req, {{"data", "!!!"}})};
         return {Reply(req)};
       },
       "", "chrome returned an undecodable screenshot: "},
      {"empty screenshot",
       [](const Json& req) -> std::vector<Json> {
         if (req["method"] == "Page.navigate") return {Lifecycle("firstContentfulPaint"), Lifecycle("networkIdle")};
         if (req["method"] == "Page.captureScreenshot") return {Reply(req, {{"data", ""}})};
         return {Reply(req)};
       },
       "", "chrome returned an empty screenshot"},
      {"screenshot larger than the window",
       [](const Json& req) -> std::vector<Json> {
         if (req["method"] == "Page.navigate") return {Lifecycle("firstContentfulPaint"), Lifecycle("networkIdle")};
         if (req["method"] == "Page.captureScreenshot") return {Shot(req, Announcing(8000, 8000))};
         return {Reply(req)};
       },
       "", "chrome returned a screenshot of 8000 by 8000 pixels, larger than its 1280 by 800 window"},
  };
  for (const auto& c : cases) {
    FakeChrome chrome(c.script, c.targets);
    // The 300 ms budget is below Quick's 400 ms load cap, so the paint wait lasts 300 ms, and
    // polling may take 300 ms more with 50 ms between frames.
    auto png = Capture(Context(), chrome.BaseURL(), "http://a/", std::chrono::milliseconds(300), std::nullopt, Quick());
    ASSERT_FALSE(png.ok()) << c.what;
    EXPECT_THAT(png.error().message(), ::testing::StartsWith(c.want)) << c.what;
    if (c.what == "no page target") {
      EXPECT_GE(chrome.list_fetches(), 3) << "the target list is tried again";
    }
  }
}

TEST(CaptureTest, ClosedPortAndCancelledContext) {
  // Nothing listens: every try fails until the attach time is up.
  int port;
  {
    // This peer serves to find a free port: once it is destroyed, a connection to that number is
    // refused.
    FakeChrome gone([](const Json&) { return std::vector<Json>{}; });
    port = std::stoi(gone.BaseURL().substr(gone.BaseURL().rfind(':') + 1));
  }
  auto png = Capture(Context(), fmt::format("http://127.0.0.1:{}", port), "http://a/", std::chrono::seconds(1),
                     std::nullopt, Quick());
  ASSERT_FALSE(png.ok());
  EXPECT_THAT(png.error().message(), ::testing::StartsWith("chrome did not open its debugging port: Get "));
  EXPECT_THAT(png.error().message(),
              HasSubstr(fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port)));

  // A context that ends while a call waits ends the capture with its error.
  FakeChrome silent([](const Json&) { return std::vector<Json>{}; });
  // The peer accepts the connection and stays silent. With the call limit raised to 30 seconds,
  // the 200 ms deadline is what ends the wait, and its error must still be recognised by Is.
  Context ctx = Context().WithTimeout(std::chrono::milliseconds(200));
  CaptureTimings t = Quick();
  t.call = std::chrono::seconds(30);
  png = Capture(ctx, silent.BaseURL(), "http://a/", std::chrono::seconds(1), std::nullopt, t);
  ASSERT_FALSE(png.ok());
  EXPECT_TRUE(png.error().Is(ErrDeadlineExceeded)) << png.error().message();
}

// ---- A real headless Chromium ----

class Chromium {
 public:
  static std::optional<std::string> Find() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::nullopt;
  }

  // Starts the browser; the DevTools port once it has printed it.
  Result<int> Start(const std::string& program) {
    auto dir = run::MakeTempDir("screenshot-chromium");
    if (!dir) return Error::New("no temporary directory");
    // Kept at once, so the destructor removes the directory even when a later step fails.
    profile_ = *dir;
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--window-size=800,600",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_,
                                     "about:blank"};
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::Sys("pipe", errno);
    // The pipe's write end becomes the browser's standard error, and a group of its own lets the
    // destructor kill the helper processes too. The parent must close its copy of the write end,
    // or the reads would not see the end of the output.
    auto spawned = run::SpawnChild(
        {.args = args, .stdio = {run::Spawn::kNull, run::Spawn::kNull, pipefd[1]}, .group = run::Spawn::Group::kNew});
    ::close(pipefd[1]);
    if (!spawned.ok()) {
      ::close(pipefd[0]);
      pid_ = -1;
      return Error::Sys("posix_spawn " + program, spawned.error().Errno().value_or(EINVAL));
    }
    pid_ = *spawned;
    err_fd_ = pipefd[0];
    // Read standard error until the DevTools line shows up (30 seconds at most).
    std::regex listening(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)/)");
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{err_fd_, POLLIN, 0};
      // Wakes after 200 ms at the latest, so the 30 seconds are kept even when nothing is printed.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      std::smatch m;
      if (std::regex_search(seen, m, listening)) {
        // Goes on reading after the address is found: a full pipe would block the browser in a
        // write. The descriptor is copied, so the thread does not touch this object.
        drain_ = std::thread([fd = err_fd_] {
          char b[4096];
          while (::read(fd, b, sizeof(b)) > 0) {
          }
        });
        return std::stoi(m[1].str());
      }
    }
    return Errorf("chromium printed no DevTools address: {}", seen.substr(0, 2000));
  }

  ~Chromium() {
    // The order matters: killing the group closes the pipe's write end, which ends the drain
    // thread; the descriptor is closed after the join because the thread still reads it, and the
    // profile goes last. The check on pid_ matters too, since -pid_ for -1 would mean process 1.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (err_fd_ >= 0) ::close(err_fd_);
    if (!profile_.empty()) std::filesystem::remove_all(profile_);
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread drain_;
  std::string profile_;
};

TEST(RealChromiumTest, CapturesAPageAndSetsTheCookie) {
  auto program = Chromium::Find();
  if (!program) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  // Red without the cookie, green with it; the page reports its viewport,
  // which is the size the picture must have.
  Mutex mu;
  std::vector<std::string> sizes;
  testing::TestServer pages([&](const testing::TestRequest& req) {
    // rfind from 0 tests for a prefix, and its 6 characters are cut: /size?800x600 records
    // 800x600. The lock guards sizes, which the test thread reads too.
    if (req.target.rfind("/size?", 0) == 0) {
      MutexLock lock(mu);
      sizes.push_back(req.target.substr(6));
      return testing::TestResponse{.content_type = "text/plain"};
    }
    bool has_cookie = req.headers.count("cookie") && req.headers.at("cookie").find("sid=s3cret") != std::string::npos;
    std::string colour = has_cookie ? "#00ff00" : "#ff0000";
    return testing::TestResponse{
        .body = "<!doctype html><html><body style=\"margin:0;background:" + colour +
                "\"><p>preview</p><script>fetch('/size?' + innerWidth + 'x' + innerHeight)</script></body></html>"};
  });
  // Declared after pages, so it is destroyed first and the browser is gone before its server.
  Chromium chromium;
  auto port = chromium.Start(*program);
  ASSERT_TRUE(port.ok()) << port.error().message();
  std::string base = fmt::format("http://127.0.0.1:{}", *port);
  CaptureTimings t;
  t.grace = std::chrono::milliseconds(200);

  struct Case {
    std::optional<Cookie> cookie;
    Pixel want;
  };
  // One browser serves both cases, so the one without a cookie must come first: a cookie once set
  // would still be sent on the next load.
  for (const auto& c : {Case{std::nullopt, Pixel{255, 0, 0}}, Case{Cookie{"sid", "s3cret", false}, Pixel{0, 255, 0}}}) {
    Context ctx = Context().WithTimeout(std::chrono::seconds(60));
    auto png = Capture(ctx, base, pages.URL("/"), std::chrono::seconds(20), c.cookie, t);
    ASSERT_TRUE(png.ok()) << png.error().message();
    auto img = DecodePNG(*png);
    ASSERT_TRUE(img.has_value());
    std::string viewport;
    // The page reports its size with a separate request, which may come in after the capture,
    // hence up to 100 waits of 50 ms. Clearing the list keeps the first case's report out of the
    // second.
    for (int i = 0; i < 100 && viewport.empty(); i++) {
      {
        MutexLock lock(mu);
        if (!sizes.empty()) viewport = sizes.back();
        sizes.clear();
      }
      if (viewport.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fmt::format("{}x{}", img->width, img->height), viewport);
    EXPECT_GE(img->width, 400u);
    // The middle of the bottom row, clear of the text at the top, shows the plain background
    // colour.
    Pixel p = img->At(img->width / 2, img->height - 1);
    EXPECT_EQ(p.r, c.want.r);
    EXPECT_EQ(p.g, c.want.g);
    EXPECT_EQ(p.b, c.want.b);
    EXPECT_FALSE(IsMostlyBlank(*png));
  }
}

}  // namespace
}  // namespace vennic::screenshot
