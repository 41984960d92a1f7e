/*
 * Takes a PNG screenshot of a web page by driving Chrome over its DevTools protocol. Capture polls
 * the HTTP target list until a page offers a WebSocket URL and attaches a Conn to it; Run then
 * sets the cookie, navigates and decides which frame to keep. A Conn has two threads: its Asio
 * thread does the socket work and fills a bounded queue, and the calling thread sends commands and
 * empties that queue. A frame is taken after a paint signal or, failing that, once two polled
 * frames are equal.
 */
#include "node/screenshot/capture.h"

#include <spng.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/detached.hpp>
#include "base/url.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "node/screenshot/asio_util.h"
#include "node/screenshot/http_get.h"

namespace vennic::screenshot {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// At this many unread messages the reader stops reading, so a page with a flood of events is held
// back at the socket instead of filling memory.
constexpr size_t kQueueRoom = 32;
// Base64 turns 3 bytes into 4, so this leaves room for a PNG of just under 50331648 bytes once the
// JSON around it is counted.
constexpr size_t kMaxMessage = 67108864;  // a screenshot travels as Base64 in one message
// The closing handshake (and the opening one, besides the context).
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// A PNG decoder over bytes that stay alive beside it.
class PNG {
 public:
  // A refused buffer frees the context at once, so a null ctx_ is the one failed state and ok()
  // needs no flag of its own.
  explicit PNG(std::string_view png) : ctx_(spng_ctx_new(0)) {
    if (ctx_ != nullptr && spng_set_png_buffer(ctx_, png.data(), png.size()) != 0) {
      spng_ctx_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~PNG() { spng_ctx_free(ctx_); }
  // A copy would free the same context twice.
  PNG(const PNG&) = delete;
  PNG& operator=(const PNG&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  spng_ctx* ctx() const { return ctx_; }

 private:
  spng_ctx* ctx_;
};

struct PixelSize {
  uint32_t width, height;
};

// The size a PNG's header announces, read without decoding the picture.
std::optional<PixelSize> AnnouncedSize(std::string_view png) {
  PNG dec(png);
  spng_ihdr ihdr{};
  if (!dec.ok() || spng_get_ihdr(dec.ctx(), &ihdr) != 0) return std::nullopt;
  return PixelSize{ihdr.width, ihdr.height};
}

// One protocol message, read or written.
struct CdpMessage {
  // Send numbers its requests from 1, so 0 marks a message that answers none of them, such as an
  // event.
  int64_t id = 0;
  std::string method;
  Json params;
  Json result;
  // Kept apart from the text because an error can arrive without a readable message; any "error"
  // that is not null sets it.
  bool has_error = false;
  std::string error_message;
};

Result<CdpMessage> DecodeMessage(std::string_view text) {
  VN_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  if (!j.is_object()) return Error::New("devtools message is not a JSON object");
  CdpMessage m;
  (void)ReadJSON(j, "id", &m.id);  // an id that is not an integer stays 0
  if (auto it = j.find("method"); it != j.end() && it->is_string()) m.method = it->get<std::string>();
  if (auto it = j.find("params"); it != j.end()) m.params = *it;
  if (auto it = j.find("result"); it != j.end()) m.result = *it;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    m.has_error = true;
    if (it->is_object()) {
      if (auto msg = it->find("message"); msg != it->end() && msg->is_string()) {
        m.error_message = msg->get<std::string>();
      }
    }
  }
  return m;
}

// Used for log fields only: 1.6 ms is logged as 2 ms.
Duration RoundMs(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

// What Take found.
enum class Taken { kMessage, kTimedOut, kContextDone, kClosed };

// One attached connection: the capture's own thread sends and consumes the
// queue; the Asio thread reads messages into the queue, pausing while it is
// full.
class Conn {
 public:
  Conn(const Context& ctx, const CaptureTimings& timings)
      : ctx_(ctx),
        reader_ctx_(ctx.WithCancel()),
        timings_(timings),
        work_(asio::make_work_guard(io_)),
        ws_(io_),
        room_(io_) {
    // The lock is what keeps this wake-up from being lost: Take checks the context and starts to
    // wait under mu_, so the notification cannot fall between the two.
    wake_ = ctx_.OnDone([this] {
      MutexLock lock(mu_);
      cv_.notify_all();
    });
    // Started last, when every member its handlers use exists. The work guard keeps run() from
    // returning while nothing is pending.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Conn() { Close(); }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Status Attach(const std::string& ws_url);
  Result<int64_t> Send(const std::string& method, const std::optional<Json>& params);
  Result<Json> Call(const std::string& method, const std::optional<Json>& params = std::nullopt);
  Result<std::string> CaptureOnce();
  // Painted and network idle, as they stand when the wait ended.
  std::pair<bool, bool> WaitReady(int64_t nav_id, Duration wait);
  std::string AfterGrace(std::string frame);
  const Context& ctx() const { return ctx_; }

 private:
  asio::awaitable<Status> Open(std::string host, std::string port, std::string host_header, std::string target);
  asio::awaitable<void> ReadLoop();
  // On the Asio thread: records why reading ended and closes the queue.
  void StopReading(const Error& cause);
  Taken Take(Clock::time_point deadline, CdpMessage* out);
  void Close();

  // Runs fn on the Asio thread and waits for its result.
  template <typename T, typename F>
  T OnIo(F fn) {
    // Capturing by reference works because the caller blocks until the result is set. fn may hand
    // the promise on to a completion handler, but must see that it is fulfilled. Calling this on
    // the Asio thread would deadlock, as that thread would wait for itself.
    std::promise<T> done;
    auto fut = done.get_future();
    asio::post(io_, [&] { fn(std::move(done)); });
    return fut.get();
  }

  Context ctx_;
  Context reader_ctx_;
  CaptureTimings timings_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;  // used on the Asio thread only
  asio::steady_timer room_;                  // wakes a paused reader; Asio thread only
  std::unique_ptr<ContextWatch> reader_watch_;  // Asio thread only
  bool attached_ = false;
  bool closed_down_ = false;
  int64_t next_id_ = 0;  // the capture's thread only
  std::thread thread_;
  Context::Registration wake_;

  Mutex mu_;
  CondVar cv_;
  std::deque<CdpMessage> msgs_ GUARDED_BY(mu_);
  bool queue_closed_ GUARDED_BY(mu_) = false;
  // Set by the reader before it sleeps and cleared by Take, so that only the first message taken
  // after a pause posts a wake-up.
  bool reader_paused_ GUARDED_BY(mu_) = false;
  std::optional<Error> read_err_ GUARDED_BY(mu_);  // set before queue_closed_
};

asio::awaitable<Status> Conn::Open(std::string host, std::string port, std::string host_header, std::string target) {
  tcp::resolver resolver(io_);
  // Lives until the coroutine ends and so covers lookup, connect and handshake: when the context
  // ends, the step in progress is cancelled and returns an error.
  ContextWatch watch(io_, ctx_, [&] {
    resolver.cancel();
    beast::get_lowest_layer(ws_).cancel();
  });
  auto [rerr, results] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rerr) co_return Errorf("lookup {}: {}", host, CodeText(rerr));
  auto [cerr, ep] = co_await beast::get_lowest_layer(ws_).async_connect(results, kNoThrow);
  (void)ep;
  if (cerr) co_return Errorf("dial tcp {}: connect: {}", DialAddress(host, port), CodeText(cerr));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeLimit;
  // A page may have nothing to report for a long time, so silence is no reason to drop the
  // connection; waiting is limited by the deadlines given to Take.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  ws_.read_message_max(kMaxMessage);
  ws_.text(true);
  auto [herr] = co_await ws_.async_handshake(host_header, target, kNoThrow);
  if (herr) co_return Error::New(CodeText(herr));
  co_return Ok();
}

Status Conn::Attach(const std::string& ws_url) {
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::ws || parsed->host_address().empty()) {
    return Errorf("cannot attach to chrome: bad debugger URL {}", ws_url);
  }
  // The address without the brackets of an IPv6 host, as the resolver wants it; the Host header
  // below keeps the form used in the URL.
  std::string host = parsed->host_address();
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string host_header(parsed->encoded_host_and_port());
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";
  Status st = OnIo<Status>([&](std::promise<Status> done) {
    asio::co_spawn(io_, Open(host, port, host_header, target),
                   [done = std::move(done)](std::exception_ptr e, Status s) mutable {
                     // An exception inside the coroutine becomes a Status here; otherwise the
                     // caller would not learn of it.
                     done.set_value(e ? Error::New("internal failure of the websocket client") : std::move(s));
                   });
  });
  if (!st.ok()) {
    // A cancelled context shows up as an aborted operation, so its own error is reported in
    // preference to that one.
    if (auto err = ctx_.Err()) return Wrapf(*err, "cannot attach to chrome");
    return Wrapf(st.error(), "cannot attach to chrome");
  }
  // The watch and the reader belong to the Asio thread, so they are set up there. Waiting for it
  // to finish means that attached_ is set before any command or Close follows.
  OnIo<bool>([&](std::promise<bool> done) {
    attached_ = true;
    reader_watch_ = std::make_unique<ContextWatch>(io_, reader_ctx_, [this] {
      StopReading(reader_ctx_.Err().value_or(ErrCanceled));
    });
    asio::co_spawn(io_, ReadLoop(), asio::detached);
    done.set_value(true);
  });
  return Ok();
}

void Conn::StopReading(const Error& cause) {
  MutexLock lock(mu_);
  // The first cause wins: the errors that closing the socket brings about do not replace the
  // reason already recorded.
  if (queue_closed_) return;
  read_err_ = cause;
  queue_closed_ = true;
  cv_.notify_all();
}

asio::awaitable<void> Conn::ReadLoop() {
  beast::flat_buffer buf;
  for (;;) {
    {
      MutexLock lock(mu_);
      // A loop, since a wake-up only means that something changed: either there is room again or
      // the queue was closed.
      while (msgs_.size() >= kQueueRoom && !queue_closed_) {
        reader_paused_ = true;
        // The mutex must be free while the coroutine sleeps, because Take needs it to make room.
        lock.unlock();
        // Never expires by itself; only a cancel ends the wait. Take and Close cancel through this
        // same thread, which is busy here until the coroutine is suspended, so a cancel cannot
        // come too early and be lost.
        room_.expires_at(Clock::time_point::max());
        co_await room_.async_wait(kNoThrow);
        lock.lock();
      }
      if (queue_closed_) co_return;
    }
    auto [err, n] = co_await ws_.async_read(buf, kNoThrow);
    (void)n;
    if (err) {
      StopReading(Error::New(CodeText(err)));
      co_return;
    }
    auto msg = DecodeMessage(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (!msg.ok()) {
      StopReading(msg.error());
      co_return;
    }
    MutexLock lock(mu_);
    // The queue may have been closed while the read was in progress; a message that arrives after
    // that is dropped.
    if (queue_closed_) co_return;
    msgs_.push_back(std::move(*msg));
    cv_.notify_all();
  }
}

Taken Conn::Take(Clock::time_point deadline, CdpMessage* out) {
  // Waking at the context's deadline, if that is earlier, saves waiting on for a capture that is
  // already over.
  if (auto cd = ctx_.Deadline()) deadline = std::min(deadline, *cd);
  MutexLock lock(mu_);
  for (;;) {
    if (ctx_.Done()) return Taken::kContextDone;
    // Looked at before the closed flag and the time, so messages that arrived before the
    // connection broke are still handed out. Only the end of the context goes first.
    if (!msgs_.empty()) {
      *out = std::move(msgs_.front());
      msgs_.pop_front();
      // The reader paused at 32 messages and 31 are left now, so there is room. The timer belongs
      // to the Asio thread, hence the post.
      if (reader_paused_) {
        reader_paused_ = false;
        asio::post(io_, [this] { room_.cancel(); });
      }
      return Taken::kMessage;
    }
    if (queue_closed_) return Taken::kClosed;
    // The time that ran out may be the context's own, so the context is asked once more before
    // this counts as a plain timeout.
    if (Clock::now() >= deadline) return ctx_.Done() ? Taken::kContextDone : Taken::kTimedOut;
    cv_.wait_until(lock, deadline);
  }
}

Result<int64_t> Conn::Send(const std::string& method, const std::optional<Json>& params) {
  int64_t id = ++next_id_;
  Json req = Json::object();
  req["id"] = id;
  req["method"] = method;
  if (params) req["params"] = *params;
  std::string text = DumpJSON(req);
  // Waits until the write has completed, which keeps text alive for as long as Asio reads from it
  // and lets no two writes overlap.
  Status st = OnIo<Status>([&](std::promise<Status> done) {
    ws_.async_write(asio::buffer(text), [done = std::move(done)](const beast::error_code& ec, size_t) mutable {
      done.set_value(ec ? Status(Error::New(CodeText(ec))) : Ok());
    });
  });
  if (!st.ok()) return Wrapf(st.error(), "{}", method);
  return id;
}

Result<Json> Conn::Call(const std::string& method, const std::optional<Json>& params) {
  VN_ASSIGN_OR_RETURN(int64_t id, Send(method, params));
  // Set once, before the loop, so events that arrive in between do not start the wait anew.
  auto deadline = Clock::now() + timings_.call;
  for (;;) {
    CdpMessage m;
    switch (Take(deadline, &m)) {
      case Taken::kMessage:
        if (m.id != id) continue;  // events and other replies are dropped
        if (m.has_error) return Errorf("{}: {}", method, m.error_message);
        return std::move(m.result);
      case Taken::kTimedOut:
        return Errorf("{}: timed out", method);
      case Taken::kContextDone:
        return ctx_.Err().value_or(ErrCanceled);
      case Taken::kClosed: {
        MutexLock lock(mu_);
        // The cause can be read without a check because StopReading sets it before it closes the
        // queue.
        return Error::WithCause(fmt::format("{}: connection closed: {}", method, read_err_->message()), *read_err_);
      }
    }
  }
}

Result<std::string> Conn::CaptureOnce() {
  Json params = Json::object();
  params["format"] = "png";
  VN_ASSIGN_OR_RETURN(Json result, Call("Page.captureScreenshot", params));
  std::string data;
  if (!result.is_object()) return Error::New("cannot decode the screenshot reply: result is not an object");
  VN_TRY(ReadJSON(result, "data", &data));
  std::string png;
  if (!DecodeBase64(data, &png)) {
    return Error::New("chrome returned an undecodable screenshot: illegal base64 data");
  }
  if (png.empty()) return Error::New("chrome returned an empty screenshot");
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass. Checking the header
  // first means a huge picture is refused before memory is set aside for its pixels. A picture
  // whose header cannot be read is not refused here.
  if (auto size = AnnouncedSize(png); size && uint64_t{size->width} * size->height > kMaxShotPixels) {
    return Errorf("chrome returned a screenshot of {} by {} pixels, larger than its {} by {} window", size->width,
                  size->height, kWindowWidth, kWindowHeight);
  }
  return png;
}

std::pair<bool, bool> Conn::WaitReady(int64_t nav_id, Duration wait) {
  bool painted = false;
  bool idle = false;
  auto deadline = Clock::now() + wait;
  for (;;) {
    CdpMessage m;
    // A timeout, a closed connection and an ended context all stop the wait with the signals seen
    // so far; the caller checks the context itself.
    if (Take(deadline, &m) != Taken::kMessage) return {painted, idle};
    // The reply to the navigation. An error ends the wait, as no page will load; a good reply says
    // nothing about painting, so the wait goes on.
    if (m.id == nav_id && m.method.empty()) {
      if (m.has_error) return {painted, idle};
      continue;
    }
    if (m.method != "Page.lifecycleEvent") continue;
    if (!m.params.is_object()) continue;
    auto name = m.params.find("name");
    if (name == m.params.end() || !name->is_string()) continue;
    const auto& n = name->get_ref<const std::string&>();
    if (n == "networkIdle" || n == "networkAlmostIdle") idle = true;
    if (n == "firstContentfulPaint" || n == "firstMeaningfulPaint") painted = true;
    // Both signals are needed to finish early. If only the paint is seen, the wait runs to its
    // deadline and still reports it.
    if (painted && idle) return {painted, idle};
  }
}

// Gives late content a last chance to show. The frame already in hand is the fallback, so a
// context that ends, a failed capture or a blank second frame does not lose it.
std::string Conn::AfterGrace(std::string frame) {
  if (ctx_.WaitUntil(Clock::now() + timings_.grace)) return frame;
  auto shot = CaptureOnce();
  if (!shot.ok() || IsMostlyBlank(*shot)) return frame;
  return std::move(*shot);
}

void Conn::Close() {
  if (closed_down_) return;
  closed_down_ = true;
  OnIo<bool>([&](std::promise<bool> done) {
    // The promise is shared because the close handler takes a copy of this function, and a promise
    // cannot be copied.
    auto finish = [this, d = std::make_shared<std::promise<bool>>(std::move(done))] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
      // Closing the queue before the timer is cancelled lets a paused reader wake up, see the
      // closed queue and return.
      StopReading(ErrCanceled);
      room_.cancel();
      // Besides silencing the callback this cancels the watch's timer, which would otherwise keep
      // run() busy until the context's deadline.
      if (reader_watch_) reader_watch_->Stop();
      d->set_value(true);
    };
    // Without an open WebSocket there is nobody to exchange a closing handshake with, so the
    // socket is closed directly.
    if (!attached_ || !ws_.is_open()) {
      finish();
      return;
    }
    ws_.async_close(websocket::close_reason(websocket::close_code::normal, "done"),
                    [finish](const beast::error_code&) { finish(); });
  });
  reader_ctx_.Cancel();
  // The reader has been woken by the close; once it has returned nothing is
  // left on the Asio thread.
  work_.reset();
  thread_.join();
  // Dropped here and not left to the destructor: mu_ and cv_ are declared after wake_ and so are
  // destroyed before it, while the callback uses both.
  wake_ = Context::Registration();
}

Result<std::string> FetchPageTarget(const Context& ctx, const boost::urls::url& list_url) {
  VN_ASSIGN_OR_RETURN(HttpResponse resp, HttpGet(ctx, list_url, true));
  auto parsed = ParseJSON(resp.body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return Error::New("cannot decode the target list: not a JSON array");
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return Error::New("cannot decode the target list: an entry is not an object");
    std::string type;
    std::string ws;
    if (auto it = entry.find("type"); it != entry.end()) {
      if (!it->is_string()) return Error::New("cannot decode the target list: \"type\" is not a text");
      type = it->get<std::string>();
    }
    if (auto it = entry.find("webSocketDebuggerUrl"); it != entry.end()) {
      if (!it->is_string()) return Error::New("cannot decode the target list: \"webSocketDebuggerUrl\" is not a text");
      ws = it->get<std::string>();
    }
    // The first page in Chrome's order wins; other targets, and pages without a WebSocket URL, are
    // passed over.
    if (type == "page" && !ws.empty()) return ws;
  }
  return Error::New("chrome has no page target yet");
}

Result<std::string> PageWebSocketURL(const Context& ctx, const std::string& base_url, const CaptureTimings& t) {
  auto base = boost::urls::parse_uri(base_url);
  if (!base) return Errorf("bad DevTools address {}: {}", base_url, base.error().message());
  boost::urls::url list_url(*base);
  // Appended to the path of the given address, so a base path of "/x" asks for "/x/json/list".
  list_url.set_encoded_path(std::string(list_url.encoded_path()) + "/json/list");
  auto until = Clock::now() + t.attach;
  Error last = Error::New("no try made");
  // Every failure of a try counts as not ready yet and is repeated, and the last one is quoted at
  // the end. With 1 s to attach and 300 ms between tries, quick failures give tries at 0, 300, 600
  // and 900 ms; the next wait is cut to end at 1 s and no further try follows.
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    auto ws = FetchPageTarget(ctx, list_url);
    if (ws.ok()) return ws;
    last = ws.error();
    if (Clock::now() >= until) break;
    if (ctx.WaitUntil(std::min(until, Clock::now() + t.attach_retry))) return ctx.Err().value_or(ErrCanceled);
    if (Clock::now() >= until) break;
  }
  return Error::WithCause(fmt::format("chrome did not open its debugging port: {}", last.message()), last);
}

Result<std::string> Run(Conn& conn, const std::string& page_url, Duration budget,
                        const std::optional<Cookie>& cookie, const CaptureTimings& t) {
  const Context& ctx = conn.ctx();
  VN_TRY(conn.Call("Page.enable"));
  (void)conn.Call("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
  (void)conn.Call("Page.bringToFront");
  // Set before the navigation so that the first request for the page already carries it. Failing
  // here ends the capture, as the picture would show the page without the cookie.
  if (cookie) {
    VN_TRY(conn.Call("Network.enable"));
    Json c = Json::object();
    c["name"] = cookie->name;
    c["value"] = cookie->value;
    c["url"] = page_url;
    c["path"] = "/";
    c["secure"] = cookie->secure;
    c["httpOnly"] = true;
    c["sameSite"] = "Lax";
    VN_TRY(conn.Call("Network.setCookie", c));
  }
  // Sent without waiting for the reply: Call drops the events it meets, and a paint signal that
  // came before the reply would be lost. WaitReady reads both.
  VN_ASSIGN_OR_RETURN(int64_t nav, conn.Send("Page.navigate", Json{{"url", page_url}}));
  auto load_start = Clock::now();
  auto [painted, idle] = conn.WaitReady(nav, std::min(budget, t.load_cap));
  Duration load_wait = RoundMs(Clock::now() - load_start);
  // WaitReady does not say why it stopped, so an ended context is told apart here from a page
  // without signals.
  if (auto err = ctx.Err()) return *err;

  if (painted) {
    VN_ASSIGN_OR_RETURN(std::string frame, conn.CaptureOnce());
    frame = conn.AfterGrace(std::move(frame));
    log::Debug("Preview shot ready", {{"url", page_url},
                                      {"load_wait", load_wait},
                                      {"network_idle", idle},
                                      {"outcome", "painted"}});
    return frame;
  }

  log::Info("Preview shot got no paint signal; falling back to frame polling",
            {{"url", page_url}, {"waited", load_wait}, {"network_idle", idle}});
  auto poll_start = Clock::now();
  // Polling gets a full budget of its own on top of the load wait: with a budget of 10 s and a
  // load cap of 4 s, the two can take about 14 s together.
  auto deadline = poll_start + budget;
  std::optional<std::string> prev;
  int polls = 0;
  for (;;) {
    auto left = deadline - Clock::now();
    // The last wait is cut to the time left, and with none left a frame is still taken, so the
    // loop captures at least once.
    if (left > Duration::zero()) {
      auto wait = std::min<Duration>(t.poll, left);
      if (ctx.WaitUntil(Clock::now() + wait)) return ctx.Err().value_or(ErrCanceled);
    }
    VN_ASSIGN_OR_RETURN(std::string frame, conn.CaptureOnce());
    polls++;
    bool blank = IsMostlyBlank(frame);
    // Settled means two frames in a row with the same PNG bytes. Equal blank frames do not count,
    // since a page that has not drawn yet looks just as steady.
    if (prev && *prev == frame && !blank) {
      frame = conn.AfterGrace(std::move(frame));
      log::Debug("Preview shot settled", {{"url", page_url},
                                          {"load_wait", load_wait},
                                          {"settle", RoundMs(Clock::now() - poll_start)},
                                          {"polls", polls},
                                          {"outcome", "settled"}});
      return frame;
    }
    if (Clock::now() >= deadline) {
      log::Info("Preview shot did not settle within its budget", {{"url", page_url},
                                                                  {"load_wait", load_wait},
                                                                  {"settle", RoundMs(Clock::now() - poll_start)},
                                                                  {"polls", polls},
                                                                  {"blank", blank}});
      // Out of time: a page that keeps moving still gives a usable picture, but a blank one is an
      // error, so that it is not stored as the preview.
      if (!blank) return frame;
      return Errorf("page was still blank after {}; not storing an empty preview", FormatDuration(budget));
    }
    prev = std::move(frame);
  }
}

}  // namespace

Result<std::string> Capture(const Context& ctx, const std::string& base_url, const std::string& page_url,
                            Duration budget, const std::optional<Cookie>& cookie) {
  return Capture(ctx, base_url, page_url, budget, cookie, CaptureTimings{});
}

Result<std::string> Capture(const Context& ctx, const std::string& base_url, const std::string& page_url,
                            Duration budget, const std::optional<Cookie>& cookie, const CaptureTimings& timings) {
  VN_ASSIGN_OR_RETURN(std::string ws_url, PageWebSocketURL(ctx, base_url, timings));
  // Its destructor closes the connection and joins its thread on each way out, a failed Attach
  // included.
  Conn conn(ctx, timings);
  VN_TRY(conn.Attach(ws_url));
  return Run(conn, page_url, budget, cookie, timings);
}

// Samples every second pixel in both directions and measures the share that is not near white. A
// picture that cannot be decoded is reported as not blank.
bool IsMostlyBlank(std::string_view png) {
  PNG dec(png);
  if (!dec.ok()) return false;
  spng_ctx* ctx = dec.ctx();
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return false;
  // Larger is not a screenshot of ours and counts as not decoding.
  if (uint64_t{ihdr.width} * ihdr.height > kMaxShotPixels) return false;
  size_t size = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) != 0) return false;
  // Four 16-bit values per pixel, so the byte size is halved here and a pixel starts at four times
  // its index.
  std::vector<uint16_t> px(size / sizeof(uint16_t));
  if (spng_decode_image(ctx, px.data(), size, SPNG_FMT_RGBA16, 0) != 0) return false;
  const size_t w = ihdr.width;
  const size_t h = ihdr.height;
  // Without pixels there would be no samples, and the division at the end would be by zero.
  if (w == 0 || h == 0) return true;
  // An 8-bit channel of 248 (0xf8) widens to at least this value and counts as white; 247 stays
  // below it. Alpha is not looked at.
  constexpr uint16_t kWhite = 0xf800;
  uint64_t samples = 0;
  uint64_t non_white = 0;
  for (size_t y = 0; y < h; y += 2) {
    for (size_t x = 0; x < w; x += 2) {
      const uint16_t* p = &px[(y * w + x) * 4];
      samples++;
      if (p[0] < kWhite || p[1] < kWhite || p[2] < kWhite) non_white++;
    }
  }
  // Integer arithmetic for a limit of 3 in 10000. A picture of 200 by 200 gives 10000 samples: 2
  // that are not white yield 2 and count as blank, 3 yield 3 and do not.
  return non_white * 10000 / samples < 3;
}

}  // namespace vennic::screenshot
