/*
 * Takes a dialled connection through the connect handshake and then holds the calling thread in
 * the session's Run until the link ends. Bytes that arrived behind the 101 travel from the
 * parser's leftovers into a wrapping connection, so the session reads them first. The stream
 * service and the duplex client share that one session, and both are set up before Run blocks.
 */
#include "cluster/link.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

namespace vennic::cluster {
namespace bhttp = boost::beast::http;

namespace {

// Writes the connect request and reads the answer's header. On 101, returns
// the bytes that were read past it.
Result<std::string> Handshake(Conn& conn, std::string_view node_id, std::string_view role,
                              Duration timeout) {
  // One deadline covers the write and all reads, so an answer trickling in byte by byte cannot
  // stretch the handshake.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::string req = fmt::format(
      "POST /internal/node/connect HTTP/1.1\r\nHost: control\r\nContent-Length: 0\r\n"
      "X-Vennic-Node: {}\r\nX-Vennic-Role: {}\r\n\r\n",
      node_id, role);
  Status st = conn.WriteAll(req, deadline);
  if (!st.ok()) {
    if (st.error().Is(ErrIoTimeout)) return Wrapf(st.error(), "writing the connect request");
    return st.error();
  }
  bhttp::response_parser<bhttp::empty_body> parser;
  // A longer header makes put fail with an error other than need_more, which bounds what pending
  // can grow to.
  parser.header_limit(64 * 1024);
  std::string pending;  // read but not yet taken by the parser
  char buf[4096];
  while (!parser.is_header_done()) {
    auto r = conn.ReadSome(buf, deadline);
    if (!r.ok()) {
      if (r.error().Is(ErrIoTimeout)) return Wrapf(r.error(), "waiting for control's connect answer");
      return r.error();
    }
    pending.append(buf, *r);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(pending), ec);
    // need_more only means the header is still incomplete: bytes not taken stay in pending and are
    // offered again with the next read.
    if (ec && ec != bhttp::error::need_more) {
      return Errorf("malformed connect answer: {}", ec.message());
    }
    pending.erase(0, used);
  }
  const auto& msg = parser.get();
  if (msg.result_int() != 101) {
    return Errorf("connect refused: {} {}", msg.result_int(), std::string(msg.reason()));
  }
  // The parser stops at the header's end, so what is left here already belongs to the multiplexer.
  return pending;
}

}  // namespace

Result<std::shared_ptr<Conn>> ConnectHandshake(std::shared_ptr<Conn> conn,
                                               std::string_view node_id,
                                               std::string_view role, Duration timeout) {
  VN_ASSIGN_OR_RETURN(std::string rest, Handshake(*conn, node_id, role, timeout));
  if (rest.empty()) return conn;
  return NewBufferedConn(std::move(conn), std::move(rest));
}

Status Serve(std::shared_ptr<Conn> conn, std::string_view node_id, std::string_view role,
             Handler handler, OnClient on_client, const LinkOptions& opts) {
  VN_ASSIGN_OR_RETURN(conn, ConnectHandshake(std::move(conn), node_id, role,
                                              opts.handshake_timeout));
  auto session = Session::Client(conn, opts.session);
  // Control's streams are served from the session's accept hook: no thread
  // waits for the session to end but this one, which runs its I/O.
  auto streams = StreamService::Start(session, std::move(handler), opts.streams);
  if (!streams.ok()) {
    session->Close();
    return Wrapf(streams.error(), "starting the link");
  }
  // Called on this thread before Run, so a callback that waits for a request on the client would
  // hold up the very I/O that request needs.
  if (on_client) on_client(std::make_shared<DuplexClient>(session, opts.request_timeout));
  session->Run();
  streams->Stop();
  return Ok();
}

Status ServeAgent(std::shared_ptr<Conn> conn, std::string_view node_id, Handler router,
                  const OnClient& on_client, const LinkOptions& opts) {
  // Checked before anything is written to the connection; this is the one return without a closing
  // null call.
  if (!on_client) return Error::New("the link needs an on-client callback");
  Status st = Serve(std::move(conn), node_id, "node", std::move(router), on_client, opts);
  // Also reached when the handshake failed, so the callback may see null without having had a
  // client.
  on_client(nullptr);
  return st;
}

}  // namespace vennic::cluster
