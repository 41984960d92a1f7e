/*
 * Performs one blocking GET over HTTP or HTTPS, with a connection and an io_context of its own per
 * call. HttpGet turns the URL into a Request and spawns Get, which looks the host up, connects
 * and, for https, does the TLS handshake; Exchange then sends the request and reads the header or
 * the whole answer. The coroutines borrow the Request, resolver, socket and response from
 * HttpGet's frame and run on the calling thread inside io.run(). The status is handed back as it
 * came, with no redirect followed, and errors carry the quoted URL.
 */
#include "node/screenshot/http_get.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

#include "base/quote.h"
#include "node/screenshot/asio_util.h"

namespace vennic::screenshot {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Request {
  std::string host;  // without brackets, for the resolver and SNI
  std::string port;
  std::string host_header;
  std::string target;
  bool tls = false;
  bool read_body = false;
  size_t body_limit = 0;
};

// stream carries the bytes and tcp_layer is the socket under it; for plain HTTP both are the same
// object. out is written on success and left alone on failure.
template <typename Stream>
asio::awaitable<Status> Exchange(Stream& stream, beast::tcp_stream& tcp_layer, const Request& r, HttpResponse* out) {
  http::request<http::empty_body> req{http::verb::get, r.target, 11};
  req.set(http::field::host, r.host_header);
  req.set(http::field::user_agent, "vennic-node");
  auto [werr, wn] = co_await http::async_write(stream, req, kNoThrow);
  (void)wn;
  if (werr) co_return Error::New(CodeText(werr));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A body past the limit fails the read; it is not cut short.
  parser.body_limit(r.body_limit);
  if (r.read_body) {
    auto [rerr, rn] = co_await http::async_read(stream, buf, parser, kNoThrow);
    (void)rn;
    if (rerr) co_return Error::New(CodeText(rerr));
  } else {
    auto [rerr, rn] = co_await http::async_read_header(stream, buf, parser, kNoThrow);
    (void)rn;
    if (rerr) co_return Error::New(CodeText(rerr));
  }
  out->status = static_cast<int>(parser.get().result_int());
  if (r.read_body) out->body = std::move(parser.get().body());
  beast::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return Ok();
}

asio::awaitable<Status> Get(const Request& r, beast::tcp_stream& tcp_layer, tcp::resolver& resolver,
                            asio::ssl::context* tls, HttpResponse* out) {
  auto [rerr, results] = co_await resolver.async_resolve(r.host, r.port, kNoThrow);
  if (rerr) co_return Errorf("lookup {}: {}", r.host, CodeText(rerr));
  auto [cerr, ep] = co_await tcp_layer.async_connect(results, kNoThrow);
  (void)ep;
  if (cerr) co_return Errorf("dial tcp {}: connect: {}", DialAddress(r.host, r.port), CodeText(cerr));
  if (!r.tls) co_return co_await Exchange(tcp_layer, tcp_layer, r, out);

  // Built over a reference, so the socket stays in HttpGet, where the watch can close it.
  beast::ssl_stream<beast::tcp_stream&> stream(tcp_layer, *tls);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), r.host.c_str())) {
    co_return Error::New("tls: cannot set the server name");
  }
  // Both lines are needed: the first asks for a check of the certificate chain, the second that it
  // was issued for this host.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(r.host));
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (herr) co_return Errorf("tls: {}", CodeText(herr));
  co_return co_await Exchange(stream, tcp_layer, r, out);
}

}  // namespace

Result<HttpResponse> HttpGet(const Context& ctx, boost::urls::url_view url, bool read_body, size_t body_limit) {
  std::string quoted = Quote(std::string(url.buffer()));
  Request r;
  if (url.scheme_id() == boost::urls::scheme::https) {
    r.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return Errorf("Get {}: unsupported protocol scheme {}", quoted, Quote(std::string(url.scheme())));
  }
  r.host = url.host_address();
  if (r.host.empty()) return Errorf("Get {}: no host in request URL", quoted);
  r.port = url.has_port() ? std::string(url.port()) : (r.tls ? "443" : "80");
  // Keeps the brackets that host drops: for [::1]:9222 the host is ::1 and the header stays
  // [::1]:9222.
  r.host_header = std::string(url.encoded_host_and_port());
  r.target = std::string(url.encoded_target());
  if (r.target.empty()) r.target = "/";
  r.read_body = read_body;
  r.body_limit = body_limit;

  if (auto err = ctx.Err()) return Wrapf(*err, "Get {}", quoted);

  std::optional<asio::ssl::context> tls;
  if (r.tls) {
    tls.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return Errorf("Get {}: tls: cannot load the system's certificate roots: {}", quoted, CodeText(ec));
  }

  asio::io_context io;
  beast::tcp_stream tcp_layer(io);
  tcp::resolver resolver(io);
  // The work may be in the lookup or on the socket when the context ends, so both are cancelled.
  ContextWatch watch(io, ctx, [&] {
    resolver.cancel();
    tcp_layer.cancel();
    beast::error_code ignored;
    tcp_layer.socket().close(ignored);
  });
  HttpResponse resp;
  std::optional<Status> result;
  asio::co_spawn(io, Get(r, tcp_layer, resolver, tls ? &*tls : nullptr, &resp),
                 [&](std::exception_ptr e, Status st) {
                   watch.Stop();
                   result.emplace(e ? Status(Error::New("internal failure of the HTTP client")) : std::move(st));
                 });
  try {
    io.run();
  } catch (const std::exception& e) {
    return Errorf("Get {}: {}", quoted, e.what());
  }
  if (result && result->ok()) return resp;
  // The context's error comes before the transport's, since a cancelled step would otherwise show
  // as a mere I/O error. A finished success is returned above even if the context has ended
  // meanwhile.
  if (auto err = ctx.Err()) return Wrapf(*err, "Get {}", quoted);
  if (!result) return Errorf("Get {}: request did not finish", quoted);
  return Errorf("Get {}: {}", quoted, result->error().message());
}

}  // namespace vennic::screenshot
