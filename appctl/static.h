// The built-in static file server of "mode: static" apps.
//
// It serves one directory (the app's public/) and nothing outside it: every
// path is resolved beneath the directory's descriptor by the kernel, so ".."
// and symbolic links that lead out are refused whatever changes on disk.
// Paths with a segment beginning with "." (".env", ".git/...") are never
// served, a directory is served only through its index.html (no listings),
// and only regular files are served (a FIFO or a device never is).
//
// Files carry their content type and last-modification time, and honour
// byte ranges (several come back as multipart/byteranges), If-Range and the
// modification-time conditions. A request target in absolute form
// ("http://host/path") is served by its path.
#pragma once

#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/confined.h"
#include "base/error.h"
#include "base/fd.h"

namespace vennic::appctl {

// A directory is served through this file.
inline constexpr const char* kIndexFile = "index.html";

// One answer of the handler: its head and a body made of fixed bytes and
// spans of one open file, which the server writes as they are (small
// answers in one write, file spans with sendfile). Move-only; it owns the
// file's descriptor.
struct StaticAnswer {
  struct Piece {
    std::string text;
    uint64_t offset = 0, length = 0;
    bool from_file = false;
    uint64_t size() const { return from_file ? length : text.size(); }
  };

  // The head (the body of this message stays empty): Content-Length is set
  // where the answer has one.
  boost::beast::http::response<boost::beast::http::empty_body> head;
  std::vector<Piece> body;                      // empty for HEAD and bodiless answers
  UniqueFd fd;                                  // the file the spans read from

  uint64_t BodySize() const;
  // The status line and header fields, ending in the blank line.
  std::string HeadText() const;
  // The same answer as a Beast message (consumes it).
  boost::beast::http::message_generator Message() &&;
};

class StaticHandler {
 public:
  // Serves the directory at root (which must be a directory).
  static Result<std::shared_ptr<StaticHandler>> Open(const std::string& root);

  const std::string& root() const { return root_.path(); }

  // The answer to one request. Safe for concurrent use.
  StaticAnswer Handle(const boost::beast::http::request<boost::beast::http::string_body>& req) const;

 private:
  explicit StaticHandler(ConfinedDir root) : root_(std::move(root)) {}
  ConfinedDir root_;
};

// An HTTP server for one handler. Each request's header must arrive within
// 10 seconds. Accepted sockets send without delay (TCP_NODELAY), since every
// answer leaves in as few writes as it can. Connections take turns: none
// writes more than 1 MiB before the others ready to write have theirs.
class StaticServer {
 public:
  // Listens on address:port (port 0 picks a free one).
  static Result<std::unique_ptr<StaticServer>> Listen(std::shared_ptr<StaticHandler> handler,
                                                      const std::string& address, uint16_t port);
  ~StaticServer();

  uint16_t port() const;
  // Serves until Stop, on a thread for each CPU the calling thread may run
  // on (at most 4); the error of a failed accept loop.
  Status Run();
  // Safe from any thread; Run returns soon after.
  void Stop();

  struct Impl;

 private:
  explicit StaticServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vennic::appctl
