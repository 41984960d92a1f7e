// HTTP/1.1 over blocking byte streams: the server that answers every
// stream control opens, and the duplex client whose every request opens a
// stream of its own. Parsing is Boost.Beast's.
//
// The server interface (what a router implements):
//
//   void handler(Request& req, ResponseWriter& w)
//
// runs once per request, in the connection's own thread. The request body
// is a stream (req.body), read as far as the handler wants; req.done is
// stopped when the peer abandons the request (its stream was closed or
// reset, or the link ended). The handler answers through `w`:
//   - w.Header() are the response headers, set before anything is written;
//   - w.WriteHeader(status) fixes the status (200 if the handler writes a
//     body first; a second call is ignored);
//   - w.Write(bytes) appends to the body. A body the handler finishes within
//     the first 32 KiB goes out with Content-Length; a longer one, or one
//     that was flushed, is sent chunked unless the handler set
//     Content-Length itself;
//   - w.Flush() sends the header and everything written so far at once (for
//     event streams);
//   - w.Hijack() takes the raw stream over (for protocol switches): the
//     server writes nothing more on it and serves no further request; the
//     bytes that the server had read past the request come with it;
//   - w.Abort() gives the answer up when the handler returns: the stream is
//     reset rather than the answer completed, so a body that had begun
//     lacks its end and the client cannot take it for a whole one.
// When the handler returns, the answer is completed. Another request may
// follow on the same stream when both sides keep the connection alive.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "cluster/io.h"
#include "cluster/pool.h"
#include "cluster/reactor.h"

namespace vennic::cluster {

class Session;

using Fields = boost::beast::http::fields;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target before "?"
  std::string query;   // the raw query after "?", empty without one
  unsigned version = 11;
  Fields headers;
  Reader* body = nullptr;  // the body; reads 0 at its end
  std::stop_token done;

  std::string Header(std::string_view name) const;
};

struct Hijacked {
  std::shared_ptr<ByteStream> stream;
  std::string buffered;  // read past the request, to be consumed first
};

// What the server holds back before it sends anything: a body that ends
// within it goes out whole with its Content-Length, a longer one chunked.
inline constexpr size_t kServerHeldBody = 32 * 1024;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::span<const char> data) = 0;
  Status WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
  virtual Status Flush() = 0;
  virtual Result<Hijacked> Hijack() = 0;
  virtual void Abort() = 0;
};

using Handler = std::function<void(Request& req, ResponseWriter& w)>;

// How long a connection whose request body was left unread lingers after
// our end before it is reset.
inline constexpr auto kResetLinger = std::chrono::milliseconds(500);

// One connection's state between requests: the stream and what was read
// past the last request. Serves one request per call, so that a server can
// hold no thread on a connection while it waits for the next request.
class HttpConnection {
 public:
  // With a non-zero `idle`, each request's header must be complete within
  // it of the connection's start or of the answer before; with a non-zero
  // `head`, also within `head` of its first bytes, so that a header begun
  // and left half-sent does not hold its place for the whole idle time.
  explicit HttpConnection(std::shared_ptr<ByteStream> conn, Duration idle = Duration::zero(),
                          Duration head = Duration::zero());
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  enum class Step {
    kRequest,  // the next request's header is in: Serve it
    kMore,     // more of it is needed
    kEnded,    // the connection has been ended (by the peer, a bad header, the time-out)
  };
  // Parses what was read already and, if that holds no whole header and
  // `read` is set, reads once (blocking while nothing is there).
  Step ReadHeader(bool read = true);
  // Answers the request whose header was read; true when the connection
  // stays open for another. Otherwise it has been ended: closed, reset when
  // the request's body was left unread (after our end and kResetLinger, so
  // that the answer is read first), or taken over by the handler. A handler
  // that throws gets a 500 if nothing was sent yet, and the connection is
  // closed.
  bool Serve(const Handler& handler);
  // The method and the path (the target before "?") of the request whose
  // header was read.
  std::string_view Method() const;
  std::string_view Path() const;
  // When the next request's header must be complete (time_point::max()
  // without `idle`).
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // Ends a connection whose request did not come in time.
  void Expire();

 private:
  struct Parse;
  void Arm();
  // The first bytes of a header are in: it has `head` to be complete.
  void HeadBegun();
  std::shared_ptr<ByteStream> conn_;
  const Duration idle_;
  const Duration head_;
  bool head_begun_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<Parse> p_;
};

// Serves requests on one connection, one after another, in the calling
// thread until either side ends it (see HttpConnection).
void ServeHTTP(std::shared_ptr<ByteStream> conn, const Handler& handler,
               Duration idle = Duration::zero());

// What a daemon's servers share: the reactor that watches every idle
// connection, stream and deadline, and one bounded pool of workers in two
// lanes, so that short requests never wait behind long-lived ones
// (transfers, terminals, execs). Each server still counts its own caps.
// What is left empty a server makes for itself.
struct ServingCore {
  std::shared_ptr<Reactor> reactor;
  std::shared_ptr<WorkerPool> pool;       // the short lane
  std::shared_ptr<WorkerPool> long_pool;  // the long-lived lane

  // The reactor's thread is started; the pools start workers as jobs come
  // and end them at rest.
  static Result<ServingCore> Start(PoolOptions pool = {}, PoolOptions long_pool = {});
};

// Streams waiting for a request (accepted and not yet readable, between
// requests, or with a header in progress) on one session; further ones are
// reset.
inline constexpr size_t kMaxServedStreams = 1024;
// Streams with a request queued for a worker or being answered.
inline constexpr size_t kMaxBusyStreams = 16384;
// How long a served stream may wait for its next request's header.
inline constexpr auto kStreamIdle = std::chrono::minutes(2);
// How long a request header may take once its first bytes are in (control
// sends a head in one write).
inline constexpr auto kStreamHead = std::chrono::seconds(10);

// Whether a request (its method and path) is long-lived: a transfer, a
// terminal, an exec, a streamed answer.
using LaneFn = std::function<bool(std::string_view method, std::string_view path)>;

struct StreamLimits {
  size_t max_streams = kMaxServedStreams;  // waiting ones; 0: no cap
  Duration idle = kStreamIdle;             // zero: none
  Duration head = kStreamHead;             // zero: none
  size_t max_busy = kMaxBusyStreams;       // 0: no cap
  PoolOptions pool;                        // the workers that answer requests
  // Long-lived requests run on workers of their own (none: every request
  // on `pool`), so that however many there are, short requests (a
  // heartbeat, a mirror) always find a worker.
  LaneFn long_lived;
  PoolOptions long_pool;
  // Shared with the daemon's other servers: what is set there is used in
  // place of the server's own reactor and of the pools above.
  ServingCore core;
};

// Serves the session's streams (see StreamService) until the session ends;
// when the server cannot be started, the session is ended.
void ServeStreams(std::shared_ptr<Session> session, Handler handler, StreamLimits limits = {});

class ConnServer;

// Serves every stream the peer opens, from Start on, as the session's
// accept hook, on a connection server (cluster/serve.h) whose policy is
// control's streams': waiting and busy streams counted apart, a burst's
// grace, the long-lived lane; a stream past a cap is reset. Stop (or the
// destructor) takes the hook away, and the streams taken by then are
// still served. An error when the server's reactor cannot be started.
class StreamService {
 public:
  static Result<StreamService> Start(std::shared_ptr<Session> session, Handler handler,
                                     StreamLimits limits = {});
  StreamService(StreamService&&) noexcept = default;
  StreamService& operator=(StreamService&&) = delete;
  ~StreamService();
  void Stop();

 private:
  StreamService() = default;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Reactor> reactor_;
  std::shared_ptr<ConnServer> server_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://control/callback/power": only the path and query are sent
  Fields headers;
  std::string body;
  Reader* body_stream = nullptr;  // sent instead of `body` when set
  int64_t content_length = -1;    // of body_stream; -1 sends it chunked
  std::stop_token cancel;         // stopping it abandons the exchange
};

class ClientResponse {
 public:
  int status = 0;
  std::string reason;
  Fields headers;
  std::unique_ptr<Reader> body;  // ends the exchange when destroyed

  // "404 Not Found".
  std::string StatusText() const;
  Result<std::string> ReadBody() { return ReadAll(*body); }
};

// An HTTP client; the control link holder keeps one while a link is up.
// Safe for concurrent use.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the answer's header; the body is read
  // from the response (within the same time limit).
  virtual Result<ClientResponse> Do(ClientRequest req) = 0;
};

// Every request opens a new stream on the session and carries
// "Connection: close"; `timeout` bounds the whole exchange, reading the
// answer's body included. Requests name the host "control".
class DuplexClient final : public HttpClient {
 public:
  explicit DuplexClient(std::shared_ptr<Session> session, Duration timeout = std::chrono::seconds(300));
  Result<ClientResponse> Do(ClientRequest req) override;

 private:
  std::shared_ptr<Session> session_;
  Duration timeout_;
};

// Writes a request and reads the answer's header on a stream of one's own
// (what DuplexClient does on each new stream).
Result<ClientResponse> RoundTrip(std::shared_ptr<ByteStream> stream, ClientRequest req);

}  // namespace vennic::cluster
