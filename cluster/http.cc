/*
 * Answers HTTP/1.1 requests over a blocking ByteStream and sends client requests over the same
 * kind of stream, leaving the parsing to Boost.Beast. On the server side, ReadHeader feeds bytes
 * to a parser until a header is whole, then Serve runs the handler against a body reader and a
 * Writer that share that parser and its read buffer. Bytes read past a request stay in the buffer
 * for the next one, or go to a handler that hijacks the stream. StreamService hands a session's
 * streams to a ConnServer, while ServeHTTP loops over one connection in the calling thread. The
 * client builds a request head, sends it with any body, and returns a response whose body object
 * owns the stream and ends it when destroyed.
 */
#include "cluster/http.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "cluster/serve.h"
#include "cluster/session.h"

namespace vennic::cluster {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Beast's synchronous stream concept over a ByteStream. Keeps the first
// error of the stream so that callers report its text rather than a code.
class SyncStream {
 public:
  explicit SyncStream(ByteStream& s) : s_(s) {}

  // Beast's stream concept wants a throwing overload beside the error_code one; this one only
  // wraps the other.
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
    // Fills just the first non-empty buffer and returns, since a further Read could block although
    // data is already in hand. A Read of 0 bytes is the stream's end and becomes eof; if no buffer
    // has room, the result is 0 without an error.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = s_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!r.ok()) {
        err_ = r.error();
        // The code only tells Beast to stop; the stream's own error is kept in err_ for ErrorOf.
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
    // Joins the pieces so that they reach the stream as one write. The whole size is then reported
    // as written, so Beast has no remainder to send.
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

  // A stored stream error wins over the code, because the code was only made up to carry it
  // through Beast.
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
  // An empty `out` must return before the loop: the parser would have no room to make progress,
  // and the loop would not end.
  if (out.empty()) return size_t{0};
  while (!p.is_done()) {
    // The parser writes straight into `out` and lowers body().size by what it stored. With 4096
    // bytes of room and 1096 left afterwards, n is 3000. The fields are set anew on each pass
    // because the parser moves them.
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    error_code ec;
    bhttp::read_some(io, buf, p, ec);
    // need_buffer only says that `out` is full, which is a normal end of one piece.
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = out.size() - p.get().body().size;
    if (ec) {
      // Bytes that arrived before the error are handed over first; the error is not kept here, and
      // the next call reads again. A pass that yields neither bytes nor an error, such as one that
      // parsed only chunk framing, goes round again.
      if (n > 0) return n;
      return io.ErrorOf(ec);
    }
    if (n > 0) return n;
  }
  return size_t{0};
}

// Empty for a status that Beast does not know, so 299 gives the status line "HTTP/1.1 299 " with
// its trailing space.
std::string Reason(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "";
  return std::string(bhttp::obsolete_reason(s));
}

// `version` is in Beast's form, major times ten plus minor: 11 prints as 1.1 and 10 as 1.0.
std::string StatusLine(unsigned version, int status) {
  return fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, Reason(status));
}

// Also writes the blank line that ends the header, so nothing may be added to the fields after
// this.
void AppendFields(std::string& out, const Fields& f) {
  for (const auto& field : f) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// 1xx, 204 and 304 answers carry no body. Write drops data for them, and SendHeader adds neither a
// Content-Length nor a Transfer-Encoding.
bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The request body as the handler sees it. It borrows the connection's stream, buffer and parser
// and lives on Serve's stack, so a handler must not keep req.body after it returns.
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

// Builds one answer. Body bytes gather in pending_ until the handler finishes, flushes or exceeds
// kServerHeldBody; SendHeader then settles the framing once, and later writes go straight out. The
// flags tell Serve afterwards how to leave the connection.
class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<ByteStream> conn, beast::flat_buffer& buf, unsigned version, bool head)
      : conn_(std::move(conn)), buf_(buf), version_(version), head_(head) {}

  Fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    // Zero means that no status was chosen yet. Write, Flush and Finish call this with 200, which
    // therefore takes effect only if the handler set nothing.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::span<const char> data) override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    WriteHeader(200);
    // Reports success, so a handler can use the same code for HEAD as for GET.
    if (!BodyAllowed(status_) || head_) return Ok();
    if (!sent_) {
      // After writes of 20000 and 10000 bytes all 30000 are still held; 3000 more make 33000, past
      // 32768, and the header goes out with everything held. The new data is already in pending_,
      // so it must not be sent again here.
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
    // Once the header is out, Write holds nothing back, so there is nothing left to flush.
    return Ok();
  }
  Result<Hijacked> Hijack() override {
    // Bytes already sent cannot be taken back, so the takeover must come before the first Flush
    // and before the held body overflows. Body data still held at that point is dropped.
    if (sent_) return Error::New("http: response already started");
    hijacked_ = true;
    Hijacked h;
    h.stream = conn_;
    auto data = buf_.data();
    // Copies what was read past the parsed part of the request and empties the buffer, so those
    // bytes have one owner.
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    return h;
  }

  void Abort() override { aborted_ = true; }

  // Completes the answer after the handler returned. When the connection
  // ends with it (`last`, or the handler's "Connection: close"), our end
  // goes out with its last bytes.
  Status Finish(bool last) {
    if (hijacked_) return Ok();
    WriteHeader(200);
    last_ = last;
    if (!sent_) return SendHeader(true);
    if (chunked_) return Put("0\r\n\r\n", Ending());
    return Ok();
  }

  bool hijacked() const { return hijacked_; }
  bool aborted() const { return aborted_; }
  // A write of the answer failed: it cannot be completed.
  bool broken() const { return broken_; }
  bool sent() const { return sent_; }
  bool close() const { return close_; }

 private:
  // close_ is settled in SendHeader and last_ in Finish, so this is meaningful only after both had
  // their turn.
  bool Ending() const { return last_ || close_; }
  // All of Writer's output passes here, so broken_ catches a failed write even when the handler
  // ignored the returned status.
  Status Put(std::string_view s, bool last = false) {
    std::span<const char> bytes(s.data(), s.size());
    Status st = last ? conn_->WriteLast(bytes) : conn_->Write(bytes);
    if (!st.ok()) broken_ = true;
    return st;
  }

  Status SendHeader(bool final) {
    // Set before the write, so that a failed attempt is neither repeated nor followed by a 500
    // from Serve.
    sent_ = true;
    bool body = BodyAllowed(status_);
    // A Content-Length set by the handler is kept as it stands. Otherwise `final` means that the
    // whole body is in pending_ and its size is known; without it more may follow, so the body is
    // chunked.
    if (body && header_.find(bhttp::field::content_length) == header_.end()) {
      if (final) {
        header_.set(bhttp::field::content_length, std::to_string(pending_.size()));
      } else {
        chunked_ = true;
        header_.set(bhttp::field::transfer_encoding, "chunked");
      }
    }
    auto conn = header_.find(bhttp::field::connection);
    // Must be found out before the Put below, whose last-write choice depends on close_ through
    // Ending.
    if (conn != header_.end() && beast::iequals(conn->value(), "close")) close_ = true;
    std::string out = StatusLine(version_, status_);
    AppendFields(out, header_);
    std::string body_bytes;
    body_bytes.swap(pending_);
    if (!chunked_) {
      // Header and held body leave in one write, which can also carry our end when the answer is
      // complete.
      out += body_bytes;
      return Put(out, final && Ending());
    }
    VN_TRY(Put(out));
    if (!body_bytes.empty()) return SendBody(body_bytes);
    return Ok();
  }

  Status SendBody(std::span<const char> data) {
    // An empty chunk would be written as size 0, which marks the end of a chunked body, so empty
    // data is skipped.
    if (data.empty()) return Ok();
    if (!chunked_) return Put(std::string_view(data.data(), data.size()));
    // The chunk size is in hexadecimal: 300 bytes are preceded by "12c".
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
  bool broken_ = false;
  bool close_ = false;
  bool last_ = false;
  std::string pending_;
};

}  // namespace

// The lookup ignores case and takes the first of repeated fields. A missing header and an empty
// one both give "".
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
  // Nothing notifies this condition variable and the predicate stays false, so the wait ends
  // either when Done is stopped or after kResetLinger.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, conn.Done(), kResetLinger, [] { return false; });
  conn.Reset();
}

}  // namespace

// The Beast state of a connection, kept out of the class definition. `buf` outlives each parser
// because it may already hold the start of the next request.
struct HttpConnection::Parse {
  explicit Parse(ByteStream& s) : io(s) {}
  SyncStream io;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;  // of the request under way
};

// p_ is built from *conn_, which works because conn_ is declared first in the class. The idle time
// counts from here.
HttpConnection::HttpConnection(std::shared_ptr<ByteStream> conn, Duration idle, Duration head)
    : conn_(std::move(conn)), idle_(idle), head_(head), p_(std::make_unique<Parse>(*conn_)) {
  Arm();
}

// Defined here because unique_ptr needs the complete Parse to delete it.
HttpConnection::~HttpConnection() = default;

// A connection that sends no request within `idle` (of its start or of the
// answer before) is ended; a request, once its header is in, has no limit
// of ours.
void HttpConnection::Arm() {
  head_begun_ = false;
  if (idle_ <= Duration::zero()) {
    // The stream has no deadline yet, so the call can be spared. If HeadBegun set one although
    // there is no idle limit, the next line lifts it.
    if (deadline_ == Clock::time_point::max()) return;
    deadline_ = Clock::time_point::max();
  } else {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_);
  }
  conn_->SetDeadline(deadline_);
}

// Runs once per header and can only bring the deadline forward. With an idle time of 120 s and a
// head time of 10 s, first bytes at 30 s make the header due at 40 s; first bytes at 115 s leave
// it at 120 s, since 125 is later.
void HttpConnection::HeadBegun() {
  if (head_begun_ || head_ <= Duration::zero()) return;
  head_begun_ = true;
  auto t = Clock::now() + std::chrono::duration_cast<Clock::duration>(head_);
  if (t >= deadline_) return;
  deadline_ = t;
  conn_->SetDeadline(deadline_);
}

HttpConnection::Step HttpConnection::ReadHeader(bool read) {
  Parse& p = *p_;
  // The parser survives a kMore return, so a header may arrive over several calls. Serve drops it
  // after each request that leaves the connection open.
  if (!p.parser) {
    p.parser.emplace();
    p.parser->body_limit(boost::none);
    p.parser->header_limit(1024 * 1024);
  }
  auto bad = [&] {
    (void)conn_->WriteString((
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request"));
    conn_->Close();
    return Step::kEnded;
  };
  for (;;) {
    // Parses before reading, because a pipelined request may already be complete in the buffer,
    // and a blocking read would then wait for bytes the peer need not send.
    if (p.buf.size() > 0) {
      HeadBegun();
      error_code ec;
      size_t used = p.parser->put(p.buf.data(), ec);
      p.buf.consume(used);
      if (!ec && p.parser->is_header_done()) {
        // The header came in time, so the stream's limit is lifted for the handler. deadline_
        // itself keeps its value until Arm sets it again.
        if (deadline_ != Clock::time_point::max()) conn_->SetDeadline(Clock::time_point::max());
        return Step::kRequest;
      }
      if (ec && ec != bhttp::error::need_more) return bad();
    }
    if (!read) return Step::kMore;
    // Allows one read per call: the loop goes round to parse the new bytes and then returns kMore
    // if the header is still not whole.
    read = false;
    auto space = p.buf.prepare(16 * 1024);
    auto n = conn_->Read(std::span<char>(static_cast<char*>(space.data()), space.size()));
    if (!n.ok() || *n == 0) {
      // A header cut short is a bad one; a failed read (a reset, the
      // time-out) or an end between requests ends the connection quietly.
      if (n.ok() && p.parser->got_some()) return bad();
      conn_->Close();
      return Step::kEnded;
    }
    p.buf.commit(*n);
  }
}

bool HttpConnection::Serve(const Handler& handler) {
  Parse& p = *p_;
  auto& parser = *p.parser;
  // Closes the connection, or resets it when the request's body was left unread.
  auto end = [&](bool unread) {
    if (unread) {
      ResetUnread(*conn_);
    } else {
      conn_->Close();
    }
    return false;
  };
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = msg.version();
  // insert keeps repeated fields such as several Cookie lines, where set would leave only the
  // last.
  for (const auto& f : msg.base()) req.headers.insert(f.name_string(), f.value());
  ServerBody body(p.io, p.buf, parser);
  req.body = &body;
  req.done = conn_->Done();
  // Taken from the request's version and Connection field before the handler runs; the handler can
  // still end the connection through its own header.
  bool keep_alive = msg.keep_alive();
  Writer w(conn_, p.buf, req.version == 10 ? 10 : 11, req.method == "HEAD");
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    log::Error("HTTP handler failed", {{"path", req.path}, {"error", e.what()}});
    if (!w.sent() && !w.hijacked()) {
      (void)conn_->WriteString((
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    }
    return end(!parser.is_done());
  }
  // The stream now belongs to whoever hijacked it, so it is neither closed nor reset here.
  if (w.hijacked()) return false;
  // An answer given up, or one whose writing failed (the peer stopped
  // reading it, or reset the stream): the stream is reset, which also lets
  // go of what is still held back for a window that will not come.
  if (w.aborted() || w.broken()) {
    conn_->Reset();
    return false;
  }
  // Armed before the answer is completed, so the idle limit also covers the final write and the
  // draining below.
  Arm();
  if (!w.Finish(!keep_alive).ok()) {
    conn_->Reset();
    return false;
  }
  // w.close() can be relied on only after Finish, which sends the header if nothing did so
  // earlier.
  if (!keep_alive || w.close()) return end(!parser.is_done());
  // Whatever the handler left of the body must go before the next request.
  char sink[16 * 1024];
  // Reading on is worth it for a small remainder; past 256 KiB the connection is given up instead.
  // If the piece that crosses the limit is also the last one, the body is done and the connection
  // is kept.
  size_t drained = 0;
  while (!parser.is_done()) {
    auto r = body.Read(sink);
    if (!r.ok() || *r == 0 || (drained += *r) > 256 * 1024) {
      if (!parser.is_done()) return end(true);
      break;
    }
  }
  // A Beast parser handles one message, so the next ReadHeader must make a new one. Unparsed bytes
  // stay in p.buf.
  p.parser.reset();
  return true;
}

void HttpConnection::Expire() { conn_->Close(); }

// The view may point into the parser, so copy it if it is needed after Serve. Empty when no
// request is under way.
std::string_view HttpConnection::Method() const {
  if (!p_->parser) return {};
  auto m = p_->parser->get().method_string();
  return std::string_view(m.data(), m.size());
}

std::string_view HttpConnection::Path() const {
  if (!p_->parser) return {};
  auto t = p_->parser->get().target();
  std::string_view target(t.data(), t.size());
  // Without a "?" find gives npos and the whole target is the path; "/a/b?x=1" gives "/a/b". The
  // view has the same lifetime as Method's.
  return target.substr(0, target.find('?'));
}

void ServeHTTP(std::shared_ptr<ByteStream> conn, const Handler& handler, Duration idle) {
  HttpConnection c(std::move(conn), idle);
  for (;;) {
    switch (c.ReadHeader()) {
      case HttpConnection::Step::kMore:
        break;
      case HttpConnection::Step::kEnded:
        return;
      case HttpConnection::Step::kRequest:
        if (!c.Serve(handler)) return;
        break;
    }
  }
}

namespace {

// A stream of control's as the connection server serves it: the session
// reports it readable, and past a cap it is reset.
class StreamConn final : public ServedConn {
 public:
  explicit StreamConn(std::shared_ptr<cluster::Stream> s) : s_(std::move(s)) {}
  std::shared_ptr<ByteStream> Bytes() const override { return s_; }
  bool Park(ConnServer& server, uint64_t id) override {
    // The callback holds the server by shared_ptr and names the connection by id, so it needs no
    // pointer to this StreamConn.
    s_->OnReadable([self = server.shared_from_this(), id] { self->Readable(id, false); });
    return true;
  }
  void Refuse() override { s_->Reset(); }

 private:
  const std::shared_ptr<cluster::Stream> s_;
};

ServePolicy StreamPolicy(StreamLimits l) {
  ServePolicy p;
  p.limits.total = l.max_streams;
  p.busy = true;
  p.max_busy = l.max_busy;
  p.idle = l.idle;
  p.head = l.head;
  p.burst_grace = true;
  p.refusal = "Resetting control's streams past the cap";
  p.name = "control link";
  p.long_lived = std::move(l.long_lived);
  p.pool = l.pool;
  p.long_pool = l.long_pool;
  p.core = std::move(l.core);
  return p;
}

}  // namespace

Result<ServingCore> ServingCore::Start(PoolOptions pool, PoolOptions long_pool) {
  ServingCore core;
  // The reactor comes first because it is the step that can fail; on an error no pool has been
  // made.
  VN_ASSIGN_OR_RETURN(core.reactor, Reactor::Start());
  core.pool = std::make_shared<WorkerPool>(pool);
  core.long_pool = std::make_shared<WorkerPool>(long_pool);
  return core;
}

Result<StreamService> StreamService::Start(std::shared_ptr<Session> session, Handler handler,
                                           StreamLimits limits) {
  StreamService s;
  s.session_ = std::move(session);
  // Must be read before `limits` is moved into StreamPolicy below. A shared reactor is used if
  // there is one, otherwise the service starts its own.
  s.reactor_ = limits.core.reactor;
  if (!s.reactor_) {
    VN_ASSIGN_OR_RETURN(s.reactor_, Reactor::Start());
  }
  s.server_ = std::make_shared<ConnServer>(StreamPolicy(std::move(limits)), std::move(handler), s.reactor_.get());
  // Streams go to the server from the session's I/O thread, as they come.
  s.session_->OnAccept([server = s.server_](std::shared_ptr<Stream> st) {
    server->Take(std::make_unique<StreamConn>(std::move(st)), std::nullopt);
  });
  return s;
}

StreamService::~StreamService() { Stop(); }

void StreamService::Stop() {
  // server_ is null after an earlier Stop or a move, which makes repeated calls and the destructor
  // of a moved-from service harmless.
  if (!server_) return;
  // The hook goes first, so that no new stream is passed to a server that is stopping.
  session_->OnAccept(nullptr);
  server_->Stop();
  server_.reset();
}

void ServeStreams(std::shared_ptr<Session> session, Handler handler, StreamLimits limits) {
  // The session is copied, not moved, because it is still needed below. The service lives until
  // WaitClosed returns, and its destructor then stops it.
  auto service = StreamService::Start(session, std::move(handler), std::move(limits));
  if (!service.ok()) {
    log::Warn("Cannot start the stream server; ending the link");
    session->Close();
    return;
  }
  session->WaitClosed();
}

// ------------------------------------------------------------------ client

std::string ClientResponse::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

// The response body together with all that the exchange needs: stream, parser, buffer and cancel
// hook. io_ refers to *stream_, so stream_ must stay declared before it.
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
    // Destroying the callback waits for one that is running in another thread, so a cancel cannot
    // touch the stream after this. An answer that was read whole then closes the stream; a partial
    // one resets it.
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

namespace {

// The request line, the header and a body held in memory, as one piece;
// `chunked` tells whether body_stream goes chunked.
std::string RequestHead(const ClientRequest& req, bool& chunked) {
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
  // set replaces any Host or Connection field of the caller's.
  f.set(bhttp::field::host, host);
  f.set(bhttp::field::connection, "close");
  chunked = false;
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
  return out;
}

// Writes the request (its head unless that went already) and reads the
// answer's header.
Result<ClientResponse> Exchange(std::shared_ptr<ByteStream> stream, const ClientRequest& req,
                                std::string_view head, bool chunked) {
  // Made before anything is sent, so that every early return below destroys it and thereby ends
  // the stream.
  auto body = std::make_unique<ClientBody>(stream);
  if (req.cancel.stop_possible()) {
    // If cancel was requested already, the callback runs inside this constructor and resets the
    // stream at once. It is stored in the body, so cancelling keeps working while the caller reads
    // the answer. The raw pointer holds because the body owns the stream and drops the callback
    // first.
    body->cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        req.cancel, std::function<void()>([s = stream.get()] { s->Reset(); }));
  }
  if (!head.empty()) VN_TRY(stream->WriteString(head));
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
        // Sent unframed, so body_stream has to yield exactly content_length bytes.
        VN_TRY(stream->Write(std::span<const char>(buf.data(), n)));
      }
    }
    if (chunked) VN_TRY(stream->WriteString("0\r\n\r\n"));
  }
  for (;;) {
    // An answer to HEAD may announce a length but carries no body, so the parser must be told
    // before it reads the header, and again for each new parser.
    if (req.method == "HEAD") body->parser_->skip(true);
    error_code ec;
    bhttp::read_header(body->io_, body->buf_, *body->parser_, ec);
    if (ec) return body->io_.ErrorOf(ec);
    int status = static_cast<int>(body->parser_->get().result_int());
    // 101 is a final answer despite its class: what follows it is no longer HTTP, so waiting for
    // another header would be wrong.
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
  // The body moves last, since `msg` refers to the parser inside it.
  resp.body = std::move(body);
  return resp;
}

}  // namespace

Result<ClientResponse> RoundTrip(std::shared_ptr<ByteStream> stream, ClientRequest req) {
  bool chunked;
  std::string head = RequestHead(req, chunked);
  return Exchange(std::move(stream), req, head, chunked);
}

DuplexClient::DuplexClient(std::shared_ptr<Session> session, Duration timeout)
    : session_(std::move(session)), timeout_(timeout) {}

Result<ClientResponse> DuplexClient::Do(ClientRequest req) {
  bool chunked;
  std::string head = RequestHead(req, chunked);
  // The head leaves with the stream's opening frame, in one write; a
  // request given up already opens its stream only to reset it.
  bool with_open = !req.cancel.stop_requested();
  VN_ASSIGN_OR_RETURN(auto stream, session_->Open(with_open ? std::string_view(head) : std::string_view()));
  // One fixed point in time, not renewed per read, so it also bounds the caller's later reading of
  // the body.
  stream->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_));
  auto r = Exchange(stream, req, with_open ? std::string_view() : std::string_view(head), chunked);
  if (!r.ok()) stream->Reset();
  return r;
}

}  // namespace vennic::cluster
