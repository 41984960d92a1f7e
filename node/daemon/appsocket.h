// The app socket: the one HTTP endpoint that every process in an app
// container reaches the platform through. The node answers nothing here by
// itself: it tells the calling app by the Unix credentials of the
// connection, refuses what is not an app's business, and relays the rest
// to control over the control link under "/apprelay", naming the app in
// "X-Vennic-App".
//
// Refusals are JSON: {"error": "<message>"} and a line break.
//
// Safe for concurrent use: requests are served on the socket server's
// pool, the app looked up in the store's index by uid without waiting for
// its connection; relays share the link's client, which opens one stream
// per request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cluster/http.h"
#include "cluster/socket_server.h"
#include "node/link/control.h"

namespace vennic::store {
class Store;
}

namespace vennic::node {

inline constexpr const char* kOperatorMessage =
    "operator commands moved to vennic-control (or pass --host/--token); this socket serves apps";
inline constexpr const char* kUnreachableMessage = "control is unreachable; retry in a moment";
inline constexpr const char* kBadPathMessage =
    "the request path must begin with \"/\" and have no \".\" or \"..\" segments";

// What the app socket takes on. An app is counted with every uid of its
// range (its container's processes and its account on the host), so that
// it cannot take more by switching uids; host users outside every app's
// range are counted together. A connection has kAppSocketIdle to send
// each request.
inline constexpr size_t kAppSocketMaxConns = 512;
inline constexpr size_t kAppSocketMaxPerApp = 64;
inline constexpr auto kAppSocketIdle = std::chrono::seconds(60);

// The peer a connection of uid is counted under: 0 for uids below every
// app's range, else one key per app range.
uint64_t AppSocketPeer(uid_t uid);

// Makes the socket's directory (and parents, mode 0755), replaces a file
// left at the path, listens there and opens the socket to everyone (0666).
Result<cluster::Listener> ListenAppSocket(const std::string& path);

// Listens with ListenAppSocket and serves every connection with the peer
// uid read from its credentials, on the daemon's shared reactor and
// workers where `core` holds them. Stop, or destroying the server, closes
// the listener and ends what it still serves.
Result<std::unique_ptr<cluster::SocketServer>> ServeAppSocket(
    const std::string& path, store::Store* store, std::shared_ptr<link::ControlLink> link,
    cluster::ServingCore core = {});

// Answers one request on a connection whose peer uid is peer_uid (none when
// the credentials could not be read). conn, when given, is ended early if
// control's body breaks off after the answer began.
void AppSocketHandle(store::Store& store, link::ControlLink& link, std::optional<uid_t> peer_uid,
                     cluster::Request& req, cluster::ResponseWriter& w,
                     cluster::ByteStream* conn = nullptr);

// "/api" and what lies below it, except "/api/container" and below, after
// cleaning the path (duplicate slashes, "." and "..").
bool IsOperatorPath(std::string_view path);

}  // namespace vennic::node
