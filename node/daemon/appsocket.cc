#include "node/daemon/appsocket.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <charconv>
#include <memory>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "store/store.h"
#include "workspace/names.h"

namespace vennic::node {

namespace {

// Percent escapes decoded (an invalid escape is kept as it is), for the
// operator check only: "/%61pi/apps" is "/api/apps".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether a request target may be relayed as it is: it begins with "/"
// (an absolute form or "*" never does) and no segment is "." or "..",
// plain or percent-encoded, so that control sees the path the app named
// under the relay prefix and no other.
bool RelayableTarget(std::string_view target, std::string_view path) {
  if (!target.starts_with("/")) return false;
  std::string plain = Unescape(path);
  for (size_t at = 0; at <= plain.size();) {
    size_t slash = plain.find('/', at);
    if (slash == std::string::npos) slash = plain.size();
    std::string_view seg = std::string_view(plain).substr(at, slash - at);
    if (seg == "." || seg == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Headers that describe one hop rather than the message: the relay's own
// framing replaces them.
bool HopHeader(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "content-length", "transfer-encoding",
                                              "host", "keep-alive", "proxy-connection", "te",
                                              "trailer", "upgrade"};
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto h : kHop) {
    if (lower == h) return true;
  }
  return false;
}

// "x-vennic-app" -> "X-Vennic-App".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A refusal: status and {"error": <message quoted>}.
void WriteRefusal(cluster::ResponseWriter& w, int status, std::string_view message) {
  w.Header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.WriteString(fmt::format("{{\"error\": {}}}\n", Quote(message)));
}

// Forwards one request to control in the name of the app.
void Relay(cluster::ResponseWriter& w, cluster::Request& req, link::ControlLink& link,
           const std::string& app_name, cluster::ByteStream* conn) {
  if (!RelayableTarget(req.target, req.path)) {
    WriteRefusal(w, 400, kBadPathMessage);
    return;
  }
  std::shared_ptr<cluster::HttpClient> client = link.Client();
  if (!client) {
    WriteRefusal(w, 502, kUnreachableMessage);
    return;
  }
  cluster::ClientRequest out;
  out.method = req.method;
  out.url = "http://control/apprelay" + req.path;
  if (!req.query.empty()) out.url += "?" + req.query;
  out.cancel = req.done;
  for (const auto& f : req.headers) {
    if (HopHeader(f.name_string())) continue;
    out.headers.insert(CanonicalHeaderKey(f.name_string()), f.value());
  }
  out.headers.set("X-Vennic-App", app_name);
  // The body flows through as it arrives; its length stays the caller's.
  std::string length = req.Header("Content-Length");
  bool chunked = !req.Header("Transfer-Encoding").empty();
  if (chunked || (!length.empty() && length != "0")) {
    out.body_stream = req.body;
    out.content_length = -1;
    if (!chunked) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || end != length.data() + length.size() || n < 0) {
        w.Header().set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(500);
        (void)w.WriteString("invalid Content-Length " + Quote(length) + "\n");
        return;
      }
      out.content_length = n;
    }
  }
  auto resp = client->Do(std::move(out));
  if (!resp.ok()) {
    WriteRefusal(w, 502, kUnreachableMessage);
    return;
  }
  for (const auto& f : resp->headers) {
    if (HopHeader(f.name_string()) && !boost::beast::iequals(f.name_string(), "Content-Length")) {
      continue;
    }
    w.Header().insert(CanonicalHeaderKey(f.name_string()), f.value());
  }
  w.WriteHeader(resp->status);
  constexpr size_t kPiece = 32 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece);  // no zero-filling per request
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.get(), kPiece));
    if (!n.ok()) {
      // Control's body broke off: end the answer without its proper end,
      // so that the app sees it cut short rather than complete.
      if (conn != nullptr) conn->Close();
      return;
    }
    if (*n == 0) return;
    Status st = w.Write(std::span<const char>(buf.get(), *n));
    if (!st.ok()) return;
    (void)w.Flush();
  }
}

}  // namespace

uint64_t AppSocketPeer(uid_t uid) {
  constexpr uint64_t kRange = 65536;  // the uids of one app: its account's and its container's
  if (uid < workspace::kFirstAppUID) return 0;
  return 1 + (uid - static_cast<uint64_t>(workspace::kFirstAppUID)) / kRange;
}

bool IsOperatorPath(std::string_view path) {
  std::string p = CleanAbsolutePath(Unescape(path));
  if (p == "/api/container" || p.starts_with("/api/container/")) return false;
  return p == "/api" || p.starts_with("/api/");
}

Result<cluster::Listener> ListenAppSocket(const std::string& path) {
  // What is left at the path (a file, an empty directory) is removed; one
  // that cannot be is the error. A path below a file fails on making the
  // directory, in ListenSocket.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) return Error::Sys("remove " + path, ec.value());
  return cluster::ListenSocket(path, 0666);
}

void AppSocketHandle(store::Store& store, link::ControlLink& link, std::optional<uid_t> peer_uid,
                     cluster::Request& req, cluster::ResponseWriter& w, cluster::ByteStream* conn) {
  if (IsOperatorPath(req.path)) {
    WriteRefusal(w, 501, kOperatorMessage);
    return;
  }
  if (!peer_uid) {
    WriteRefusal(w, 403, "no peer credentials");
    return;
  }
  if (*peer_uid == 0) {
    WriteRefusal(w, 403, "this socket serves apps; operator commands go through vennic-control");
    return;
  }
  auto app = store.AppNameByUID(static_cast<int64_t>(*peer_uid));
  if (!app.ok()) {
    WriteRefusal(w, 403, fmt::format("no app for uid {} on this node", *peer_uid));
    return;
  }
  Relay(w, req, link, *app, conn);
}

Result<std::unique_ptr<cluster::SocketServer>> ServeAppSocket(
    const std::string& path, store::Store* store, std::shared_ptr<link::ControlLink> link,
    cluster::ServingCore core) {
  VN_ASSIGN_OR_RETURN(cluster::Listener listener, ListenAppSocket(path));
  cluster::ServerOptions options;
  options.limits = {kAppSocketMaxConns, kAppSocketMaxPerApp};
  options.peer = [](int fd) -> std::optional<uint64_t> {
    std::optional<uid_t> uid = cluster::PeerUID(fd);
    if (!uid) return std::nullopt;
    return AppSocketPeer(*uid);
  };
  options.name = "app socket";
  options.idle = kAppSocketIdle;
  options.core = std::move(core);
  auto server = std::make_unique<cluster::SocketServer>(
      std::move(listener),
      [store, link](cluster::SocketStream& conn) -> cluster::Handler {
        std::optional<uid_t> uid = cluster::PeerUID(conn.fd());
        cluster::ByteStream* raw = &conn;
        return [store, link, uid, raw](cluster::Request& req, cluster::ResponseWriter& w) {
          AppSocketHandle(*store, *link, uid, req, w, raw);
        };
      },
      [path](const Error& err) {
        log::Warn("App socket server failed", {{"socket", path}, {"error", err}});
      },
      std::move(options));
  log::Info("Serving the app socket", {{"socket", path}});
  return server;
}

}  // namespace vennic::node
