// The control link on a dialled connection: the connect handshake, then
// the multiplexer in the client role with an HTTP server on every stream
// control opens and a duplex client for the node's own requests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "cluster/conn.h"
#include "cluster/http.h"
#include "cluster/session.h"

namespace vennic::cluster {

struct LinkOptions {
  // Time for writing the connect request and for control's answer to it.
  Duration handshake_timeout = std::chrono::seconds(10);
  SessionConfig session;
  // The duplex client's limit per request.
  Duration request_timeout = std::chrono::seconds(300);
  // What the server of control's streams takes on.
  StreamLimits streams;
};

// The connect handshake alone: writes the connect request and reads
// control's answer within `timeout`. On 101 returns the connection to run
// the multiplexer on: `conn` itself, or, when control's first frames came
// with the answer, a wrapper that replays them first.
Result<std::shared_ptr<Conn>> ConnectHandshake(std::shared_ptr<Conn> conn,
                                               std::string_view node_id,
                                               std::string_view role, Duration timeout);

// Receives the duplex client once the link is up, and (from ServeAgent) a
// null client when it has ended.
using OnClient = std::function<void(std::shared_ptr<HttpClient>)>;

// Runs one link on `conn`: writes "POST /internal/node/connect" with the
// headers "X-Vennic-Node" and "X-Vennic-Role", requires the answer 101
// (any other status fails with "connect refused: <code> <reason>"), hands
// the bytes read past the answer to the multiplexer, serves `handler` on
// every stream control opens, passes the duplex client to `on_client`
// (which may be empty) and returns once the multiplexer has shut down.
// Handshake failures are returned; the end of the link is a normal return.
// The connection is left to the caller to close.
Status Serve(std::shared_ptr<Conn> conn, std::string_view node_id, std::string_view role,
             Handler handler, OnClient on_client, const LinkOptions& opts = {});

// Serve with the role "node"; afterwards, whatever the outcome, calls
// `on_client` once more with no client. The router built over the node's
// agent is the handler.
Status ServeAgent(std::shared_ptr<Conn> conn, std::string_view node_id, Handler router,
                  const OnClient& on_client, const LinkOptions& opts = {});

}  // namespace vennic::cluster
