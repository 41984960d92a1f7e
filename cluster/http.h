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
#include "cluster/limits.h"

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

// Serves requests on one connection, one after another, until either side
// ends it; then closes it, or resets it when the last request's body was
// left unread (after our end and kResetLinger, so that the answer is read
// first). A handler that throws gets a 500 if nothing was sent yet, and the
// connection is closed. With a non-zero `idle`, each request's header must
// be complete within it of the connection's start or of the answer before,
// or the connection is ended.
void ServeHTTP(std::shared_ptr<ByteStream> conn, const Handler& handler,
               Duration idle = Duration::zero());

// What ServeHTTP does, one request per call, for a server that waits for a
// connection's next request without a thread of its own: the connection
// and the bytes read past the last request. Used from one thread at a time.
class ServerConn {
 public:
  // Starts the idle limit of the first request, as ServeHTTP does.
  ServerConn(std::shared_ptr<ByteStream> conn, Handler handler, Duration idle = Duration::zero());
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Serves the next request: reads its header (blocking, within the idle
  // limit), runs the handler and completes the answer. True when the
  // connection stays open for another request; false once it was ended
  // (closed, reset, or taken over by the handler).
  bool ServeOne();
  // Bytes of a next request were read already: it needs no waiting for the
  // connection to become readable.
  bool Buffered() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Streams served at once on one session; further ones are reset.
inline constexpr size_t kMaxServedStreams = 1024;
// How long a served stream may wait for its next request's header.
inline constexpr auto kStreamIdle = std::chrono::minutes(2);

struct StreamLimits {
  size_t max_streams = kMaxServedStreams;  // 0: no cap
  Duration idle = kStreamIdle;             // zero: none
};

// Accepts every stream the peer opens on the session and serves each in a
// thread of its own while it lasts (threads are reused from stream to
// stream; a stream never waits for another to end), until the session
// ends. Streams accepted by then are still served. A stream past the cap,
// or one for which no thread can be started, is reset; when the server's
// own thread cannot be started, the session is ended.
void ServeStreams(std::shared_ptr<Session> session, Handler handler, StreamLimits limits = {});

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
