#include "cluster/http.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "cluster/session.h"

namespace vennic::cluster {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    VN_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

namespace {

// Beast's synchronous stream concept over a ByteStream. Keeps the first
// error of the stream so that callers report its text rather than a code.
class SyncStream {
 public:
  explicit SyncStream(ByteStream& s) : s_(s) {}

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = s_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!r.ok()) {
        err_ = r.error();
        ec = net::error::connection_reset;
        return 0;
      }
      if (*r == 0) ec = net::error::eof;
      return *r;
    }
    return 0;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    std::string joined(net::buffer_size(buffers), '\0');
    net::buffer_copy(net::buffer(joined), buffers);
    Status st = s_.WriteString(joined);
    if (!st.ok()) {
      err_ = st.error();
      ec = net::error::connection_reset;
      return 0;
    }
    ec = {};
    return joined.size();
  }

  Error ErrorOf(const error_code& ec) const {
    if (err_) return *err_;
    if (ec == net::error::eof) return Error::New("unexpected EOF");
    return Error::New(ec.message());
  }

 private:
  ByteStream& s_;
  std::optional<Error> err_;
};

// Reads a message body through its parser, in pieces of the caller's size.
template <typename Parser>
Result<size_t> ReadBodySome(SyncStream& io, beast::flat_buffer& buf, Parser& p,
                            std::span<char> out) {
  if (out.empty()) return size_t{0};
  while (!p.is_done()) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    error_code ec;
    bhttp::read_some(io, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = out.size() - p.get().body().size;
    if (ec) {
      if (n > 0) return n;
      return io.ErrorOf(ec);
    }
    if (n > 0) return n;
  }
  return size_t{0};
}

std::string Reason(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "";
  return std::string(bhttp::obsolete_reason(s));
}

std::string StatusLine(unsigned version, int status) {
  return fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, Reason(status));
}

void AppendFields(std::string& out, const Fields& f) {
  for (const auto& field : f) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class ServerBody final : public Reader {
 public:
  ServerBody(SyncStream& io, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p)
      : io_(io), buf_(buf), p_(p) {}
  Result<size_t> Read(std::span<char> out) override { return ReadBodySome(io_, buf_, p_, out); }

 private:
  SyncStream& io_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
};

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<ByteStream> conn, beast::flat_buffer& buf, unsigned version, bool head)
      : conn_(std::move(conn)), buf_(buf), version_(version), head_(head) {}

  Fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::span<const char> data) override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    WriteHeader(200);
    if (!BodyAllowed(status_) || head_) return Ok();
    if (!sent_) {
      pending_.append(data.data(), data.size());
      if (pending_.size() <= kServerHeldBody) return Ok();
      return SendHeader(false);
    }
    return SendBody(data);
  }
  Status Flush() override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    WriteHeader(200);
    if (!sent_) return SendHeader(false);
    return Ok();
  }
  Result<Hijacked> Hijack() override {
    if (sent_) return Error::New("http: response already started");
    hijacked_ = true;
    Hijacked h;
    h.stream = conn_;
    auto data = buf_.data();
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    return h;
  }

  void Abort() override { aborted_ = true; }

  // Completes the answer after the handler returned.
  Status Finish() {
    if (hijacked_) return Ok();
    WriteHeader(200);
    if (!sent_) return SendHeader(true);
    if (chunked_) {
      VN_TRY(Put("0\r\n\r\n"));
    }
    return Ok();
  }

  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }
  bool sent() const { return sent_; }
  bool close() const { return close_; }

 private:
  Status Put(std::string_view s) { return conn_->WriteString(s); }

  Status SendHeader(bool final) {
    sent_ = true;
    bool body = BodyAllowed(status_);
    if (body && header_.find(bhttp::field::content_length) == header_.end()) {
      if (final) {
        header_.set(bhttp::field::content_length, std::to_string(pending_.size()));
      } else {
        chunked_ = true;
        header_.set(bhttp::field::transfer_encoding, "chunked");
      }
    }
    auto conn = header_.find(bhttp::field::connection);
    if (conn != header_.end() && beast::iequals(conn->value(), "close")) close_ = true;
    std::string out = StatusLine(version_, status_);
    AppendFields(out, header_);
    std::string body_bytes;
    body_bytes.swap(pending_);
    if (!chunked_) {
      out += body_bytes;
      return Put(out);
    }
    VN_TRY(Put(out));
    if (!body_bytes.empty()) return SendBody(body_bytes);
    return Ok();
  }

  Status SendBody(std::span<const char> data) {
    if (data.empty()) return Ok();
    if (!chunked_) return Put(std::string_view(data.data(), data.size()));
    std::string out = fmt::format("{:x}\r\n", data.size());
    out.append(data.data(), data.size());
    out.append("\r\n");
    return Put(out);
  }

  std::shared_ptr<ByteStream> conn_;
  beast::flat_buffer& buf_;
  unsigned version_;
  bool head_;
  Fields header_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool close_ = false;
  std::string pending_;
};

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return "";
  return std::string(it->value());
}

namespace {

// Ends a connection whose last request body was not read to its end. The
// peer may still be writing it: a plain close would leave it blocked until
// its own deadline, so the connection is reset, as a TCP server's close
// with unread data does. The reset goes only after our end and a short
// wait, so that the peer reads the answer before the reset can drop it.
void ResetUnread(ByteStream& conn) {
  (void)conn.CloseWrite();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, conn.Done(), kResetLinger, [] { return false; });
  conn.Reset();
}

}  // namespace

struct ServerConn::State {
  State(std::shared_ptr<ByteStream> c, Handler h, Duration i)
      : conn(std::move(c)), handler(std::move(h)), idle(i), io(*conn) {}

  // A connection that sends no request within `idle` (of its start or of
  // the answer before) is ended; a request, once its header is in, has no
  // limit of ours.
  void Arm() {
    if (idle > Duration::zero()) {
      conn->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(idle));
    }
  }
  // Ends the connection: reset when the last request's body was left
  // unread, else closed.
  bool End(bool unread) {
    if (unread) {
      ResetUnread(*conn);
    } else {
      conn->Close();
    }
    return false;
  }

  std::shared_ptr<ByteStream> conn;
  Handler handler;
  Duration idle;
  SyncStream io;
  beast::flat_buffer buf;
};

ServerConn::ServerConn(std::shared_ptr<ByteStream> conn, Handler handler, Duration idle)
    : s_(std::make_unique<State>(std::move(conn), std::move(handler), idle)) {
  s_->Arm();
}

ServerConn::~ServerConn() = default;

bool ServerConn::Buffered() const { return s_->buf.size() > 0; }

bool ServerConn::ServeOne() {
  auto& conn = s_->conn;
  auto& io = s_->io;
  auto& buf = s_->buf;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  error_code ec;
  bhttp::read_header(io, buf, parser, ec);
  if (ec) {
    if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
        ec != net::error::connection_reset) {
      (void)conn->WriteString((
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request"));
    }
    return s_->End(false);
  }
  if (s_->idle > Duration::zero()) conn->SetDeadline(Clock::time_point::max());
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = msg.version();
  for (const auto& f : msg.base()) req.headers.insert(f.name_string(), f.value());
  ServerBody body(io, buf, parser);
  req.body = &body;
  req.done = conn->Done();
  bool keep_alive = msg.keep_alive();
  Writer w(conn, buf, req.version == 10 ? 10 : 11, req.method == "HEAD");
  try {
    s_->handler(req, w);
  } catch (const std::exception& e) {
    log::Error("HTTP handler failed", {{"path", req.path}, {"error", e.what()}});
    if (!w.sent() && !w.hijacked()) {
      (void)conn->WriteString((
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    }
    return s_->End(!parser.is_done());
  }
  if (w.hijacked()) return false;
  if (w.aborted()) {
    conn->Reset();
    return false;
  }
  s_->Arm();
  if (!w.Finish().ok()) return s_->End(false);
  if (!keep_alive || w.close()) return s_->End(!parser.is_done());
  // Whatever the handler left of the body must go before the next request.
  char sink[16 * 1024];
  size_t drained = 0;
  while (!parser.is_done()) {
    auto r = body.Read(sink);
    if (!r.ok() || *r == 0 || (drained += *r) > 256 * 1024) {
      if (!parser.is_done()) return s_->End(true);
      break;
    }
  }
  return true;
}

void ServeHTTP(std::shared_ptr<ByteStream> conn, const Handler& handler, Duration idle) {
  ServerConn c(std::move(conn), handler, idle);
  while (c.ServeOne()) {
  }
}

namespace {

// The threads that serve accepted streams. The accept loop only queues a
// stream, so it keeps up with a burst of openings and the session's accept
// backlog does not fill while we are able to take streams; a worker that has
// finished its stream takes the next, and whenever more streams wait than
// workers are free a spawner thread starts another, so a long-lived handler
// (a terminal, an export) never holds up a short one. Workers left idle
// for a while, or beyond a few, end. When no thread can be started for a
// waiting stream, that stream is reset.
class StreamWorkers final : public std::enable_shared_from_this<StreamWorkers> {
 public:
  StreamWorkers(Handler handler, Duration idle) : handler_(std::move(handler)), idle_(idle) {}

  bool Start() {
    auto t = StartThread([self = shared_from_this()] { self->Spawn(); });
    if (!t.ok()) return false;
    spawner_ = std::move(*t);
    return true;
  }

  void Submit(std::shared_ptr<ByteStream> s, Admission::Ticket ticket) {
    std::lock_guard lock(mu_);
    queue_.push_back(Job{std::move(s), std::make_shared<Admission::Ticket>(std::move(ticket))});
    if (waiting_ > 0) work_cv_.notify_one();
    if (queue_.size() > waiting_ + starting_) spawn_cv_.notify_one();
  }

  // No more streams come; the queued ones are still served.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    spawn_cv_.notify_one();
    work_cv_.notify_all();
    spawner_.join();
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(30);
  static constexpr size_t kMaxIdle = 64;

  struct Job {
    std::shared_ptr<ByteStream> stream;
    std::shared_ptr<Admission::Ticket> ticket;  // let go once the stream is served
  };

  // Starts a worker (mu_ held, let go meanwhile); when the system gives no
  // thread, the stream that would have waited for it is reset instead.
  void StartWorkerLocked(std::unique_lock<std::mutex>& lock) {
    ++starting_;
    lock.unlock();
    auto t = StartThread([self = shared_from_this()] { self->Work(); });
    lock.lock();
    if (t.ok()) {
      t->detach();
      return;
    }
    --starting_;
    if (queue_.size() <= waiting_ + starting_) return;
    Job refused = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    refused.stream->Reset();
    refused = {};
    lock.lock();
  }

  void Spawn() {
    std::unique_lock lock(mu_);
    for (;;) {
      spawn_cv_.wait(lock, [&] { return stopping_ || queue_.size() > waiting_ + starting_; });
      if (queue_.size() <= waiting_ + starting_) return;  // stopping, nothing left to staff
      StartWorkerLocked(lock);
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    // A burst is staffed by every new worker starting the next one too,
    // rather than by the spawner alone.
    if (queue_.size() > waiting_ + starting_ + 1) StartWorkerLocked(lock);
    for (;;) {
      ++waiting_;
      bool got = work_cv_.wait_for(lock, kIdle, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!got || queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      ServeHTTP(std::move(job.stream), handler_, idle_);
      job = {};
      lock.lock();
      if (waiting_ >= kMaxIdle) return;
    }
  }

  const Handler handler_;
  const Duration idle_;
  std::thread spawner_;
  std::mutex mu_;
  std::condition_variable work_cv_, spawn_cv_;
  // Guarded by mu_.
  std::deque<Job> queue_;
  size_t waiting_ = 0;   // workers waiting for a stream
  size_t starting_ = 0;  // workers started and not yet waiting
  bool stopping_ = false;
};

}  // namespace

void ServeStreams(std::shared_ptr<Session> session, Handler handler, StreamLimits limits) {
  auto workers = std::make_shared<StreamWorkers>(std::move(handler), limits.idle);
  if (!workers->Start()) {
    log::Warn("Cannot start the stream server; ending the link");
    session->Close();
    return;
  }
  Admission admission(ConnLimits{limits.max_streams, 0});
  for (;;) {
    auto s = session->Accept();
    if (!s.ok()) break;
    auto ticket = admission.Admit(std::nullopt);
    if (!ticket) {
      (*s)->Reset();
      if (admission.FirstRefusal()) {
        log::Warn("Resetting control's streams past the cap",
                  {{"open", static_cast<int64_t>(admission.Open())}});
      }
      continue;
    }
    workers->Submit(std::move(*s), std::move(*ticket));
  }
  workers->Stop();
}

// ------------------------------------------------------------------ client

std::string ClientResponse::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

class ClientBody final : public Reader {
 public:
  explicit ClientBody(std::shared_ptr<ByteStream> s) : stream_(std::move(s)), io_(*stream_) {
    NewParser();
  }
  void NewParser() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(1024 * 1024);
  }
  ~ClientBody() override {
    cancel_.reset();
    if (parser_->is_done()) {
      stream_->Close();
    } else {
      stream_->Reset();
    }
  }

  Result<size_t> Read(std::span<char> out) override {
    return ReadBodySome(io_, buf_, *parser_, out);
  }

  std::shared_ptr<ByteStream> stream_;
  SyncStream io_;
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cancel_;
};

}  // namespace

Result<ClientResponse> RoundTrip(std::shared_ptr<ByteStream> stream, ClientRequest req) {
  auto body = std::make_unique<ClientBody>(stream);
  if (req.cancel.stop_possible()) {
    body->cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        req.cancel, std::function<void()>([s = stream.get()] { s->Reset(); }));
  }
  std::string_view url = req.url;
  std::string host = "control";
  std::string target = "/";
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    size_t slash = url.find('/');
    host = std::string(url.substr(0, slash));
    if (slash != std::string_view::npos) target = std::string(url.substr(slash));
  } else if (!url.empty()) {
    target = std::string(url);
  }
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, target);
  Fields f = req.headers;
  f.set(bhttp::field::host, host);
  f.set(bhttp::field::connection, "close");
  bool chunked = false;
  if (req.body_stream != nullptr) {
    if (req.content_length >= 0) {
      f.set(bhttp::field::content_length, std::to_string(req.content_length));
    } else {
      f.set(bhttp::field::transfer_encoding, "chunked");
      chunked = true;
    }
  } else if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    f.set(bhttp::field::content_length, std::to_string(req.body.size()));
  }
  AppendFields(out, f);
  if (req.body_stream == nullptr) out += req.body;
  VN_TRY(stream->WriteString(out));
  if (req.body_stream != nullptr) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      VN_ASSIGN_OR_RETURN(size_t n, req.body_stream->Read(buf));
      if (n == 0) break;
      if (chunked) {
        std::string piece = fmt::format("{:x}\r\n", n);
        piece.append(buf.data(), n);
        piece.append("\r\n");
        VN_TRY(stream->WriteString(piece));
      } else {
        VN_TRY(stream->Write(std::span<const char>(buf.data(), n)));
      }
    }
    if (chunked) VN_TRY(stream->WriteString("0\r\n\r\n"));
  }
  for (;;) {
    if (req.method == "HEAD") body->parser_->skip(true);
    error_code ec;
    bhttp::read_header(body->io_, body->buf_, *body->parser_, ec);
    if (ec) return body->io_.ErrorOf(ec);
    int status = static_cast<int>(body->parser_->get().result_int());
    if (status / 100 == 1 && status != 101) {
      // An interim answer (100 Continue): the real one follows.
      body->NewParser();
      continue;
    }
    break;
  }
  ClientResponse resp;
  auto& msg = body->parser_->get();
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  for (const auto& field : msg.base()) resp.headers.insert(field.name_string(), field.value());
  resp.body = std::move(body);
  return resp;
}

DuplexClient::DuplexClient(std::shared_ptr<Session> session, Duration timeout)
    : session_(std::move(session)), timeout_(timeout) {}

Result<ClientResponse> DuplexClient::Do(ClientRequest req) {
  VN_ASSIGN_OR_RETURN(auto stream, session_->Open());
  stream->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_));
  auto r = RoundTrip(stream, std::move(req));
  if (!r.ok()) stream->Reset();
  return r;
}

}  // namespace vennic::cluster
