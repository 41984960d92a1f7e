// Pieces the router's route files share. Not part of the package's
// interface.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cluster/http.h"
#include "node/api/agent.h"
#include "node/link/router.h"

namespace vennic::link::internal {

using RouteFn = std::function<void(api::NodeAgent&, cluster::Request&, cluster::ResponseWriter&)>;

struct Route {
  std::string method;
  std::string path;
  RouteFn fn;
  // Holds its worker for as long as control keeps it going (a transfer, an
  // exec, a streamed answer): served on the long lane.
  bool long_lived = false;
};

// The JSON routes and the raw-body routes.
void AddJSONRoutes(std::vector<Route>& routes);
void AddStreamRoutes(std::vector<Route>& routes);

// "GET /v1/terminal/{name}".
void ServeTerminal(api::NodeAgent& agent, const std::string& name, cluster::Request& req,
                   cluster::ResponseWriter& w);

// The error answer ("err" and "err_code") and the ok answer.
RpcResp ErrorAnswer(const Error& err);
RpcResp OkAnswer(const Status& st);

// A plain-text answer: the text and a newline.
void PlainError(cluster::ResponseWriter& w, int status, std::string_view text);

// Status 200, "Content-Type: application/json", the record as one line.
void WriteRPC(cluster::ResponseWriter& w, const RpcResp& resp);
// A header value never carries a line break (nor a NUL) onto the wire:
// each becomes a space.
std::string HeaderValue(std::string s);
// Status 500, no body, "X-Vennic-Err" and "X-Vennic-Err-Code".
void WriteStreamError(cluster::ResponseWriter& w, const Error& err);

// The most of a request body that the JSON decoder reads. Above any record
// control sends (a desired state of every app, an assistant turn carrying
// its images), far below what would strain the node.
inline constexpr size_t kMaxJSONBody = 16 << 20;

// Reads the first JSON value of the body, taking only about as much of the
// body as that value needs, and at most kMaxJSONBody bytes: a value that
// goes on past the cap is refused. The message of a failure is the
// decoder's (the caller puts "bad request: " before it).
Result<Json> DecodeBody(cluster::Request& req);
Result<Json> DecodeText(std::string_view text);

// A context that ends when control abandons the request.
class RequestContext {
 public:
  explicit RequestContext(const cluster::Request& req);
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  std::stop_callback<std::function<void()>> on_done_;
};

// The first value of key in a raw query string; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace vennic::link::internal
