// A minimal HTTP/1.1 GET client for the engine: the readiness probe of an app
// page and Chrome's target list. Plain HTTP and HTTPS (certificates checked
// against the system's roots and the host name); redirects are not
// followed. Safe for concurrent use: each call has its own connection.
#pragma once

#include <cstddef>
#include <string>

#include "base/url.h"

#include "base/context.h"
#include "base/error.h"

namespace vennic::screenshot {

struct HttpResponse {
  int status = 0;
  std::string body{};  // empty unless asked for
};

// GETs url (scheme "http" or "https") under ctx: a cancelled or expired
// context ends the request with the context's error. With read_body the body
// is read, up to body_limit bytes; otherwise only the status line and
// headers are read and the connection is dropped.
Result<HttpResponse> HttpGet(const Context& ctx, boost::urls::url_view url, bool read_body,
                             size_t body_limit = 8 << 20);

}  // namespace vennic::screenshot
