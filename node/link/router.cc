/*
 * Routes control's requests to the node agent and holds the encoding, error and body-reading
 * helpers that the routes use. RPCHandler builds a table from path to routes once, then sends each
 * request to the terminal route, to a table entry, or to a plain 400, 404 or 405 answer. LongLived
 * reads the same route lists, so the lane chosen for a request follows from the route's own flag.
 * JSON routes read their body through DecodeBody and FromJSON and answer through ToJSON and
 * WriteRPC, while streamed answers report errors in headers.
 */
#include "node/link/router.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <streambuf>

#include "base/escape.h"
#include "base/fields.h"
#include "base/json_read.h"
#include "node/api/agent.h"
#include "node/link/internal.h"
#include "store/codec.h"
#include "store/errors.h"

namespace vennic::link {

using cluster::Request;
using cluster::ResponseWriter;
using internal::Route;

// ---- Records ----

namespace {

// The strings are the keys on the wire and may differ from the member: "auto" fills q.automatic,
// since auto is a C++ keyword. The first field that fails ends the read.
template <typename IO, typename R>
Status ReqFields(IO& io, R& q) {
  VN_TRY(io("name", q.name));
  VN_TRY(io("path", q.path));
  VN_TRY(io("to", q.to));
  VN_TRY(io("command", q.command));
  VN_TRY(io("label", q.label));
  VN_TRY(io("id", q.id));
  VN_TRY(io("uuid", q.uuid));
  VN_TRY(io("lines", q.lines));
  VN_TRY(io("max", q.max));
  VN_TRY(io("timeout_sec", q.timeout_sec));
  VN_TRY(io("memory_mb", q.memory_mb));
  VN_TRY(io("cpu_milli", q.cpu_milli));
  VN_TRY(io("disk_mb", q.disk_mb));
  VN_TRY(io("auto", q.automatic));
  VN_TRY(io("app_keys", q.app_keys));
  VN_TRY(io("profile_keys", q.profile_keys));
  VN_TRY(io("names", q.names));
  VN_TRY(io("max_age_ms", q.max_age_ms));
  return Ok();
}

// Omit leaves unset fields out, so a heartbeat answer holds "heartbeat" and nothing else. A field
// added to RpcResp reaches control only when it is listed here.
template <typename IO, typename R>
Status RespFields(IO& io, R& r) {
  VN_TRY(io.Omit("output", r.output));
  VN_TRY(io.Omit("ok", r.ok));
  VN_TRY(io.Omit("cmd", r.cmd));
  VN_TRY(io.Omit("args", r.args));
  VN_TRY(io.Omit("paths", r.paths));
  VN_TRY(io.Omit("exec", r.exec));
  VN_TRY(io.Omit("snapshot", r.snapshot));
  VN_TRY(io.Omit("snapshots", r.snapshots));
  VN_TRY(io.Omit("states", r.states));
  VN_TRY(io.Omit("heartbeat", r.heartbeat));
  VN_TRY(io.Omit("listing", r.listing));
  VN_TRY(io.Omit("stat", r.stat));
  VN_TRY(io.Omit("answer", r.answer));
  VN_TRY(io.Omit("usage", r.usage));
  VN_TRY(io.Omit("err", r.err));
  VN_TRY(io.Omit("err_code", r.err_code));
  return Ok();
}

}  // namespace

// A request that fails to read is left partly read, as its route never runs.
Status FromJSON(const Json& j, RpcReq* out) {
  *out = RpcReq{};
  // A null body stands for a request with every field at its default, which the reset above has
  // already set.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Error::New("the request is not a JSON object");
  return fields::Read(j, out, [](auto& io, auto& q) { return ReqFields(io, q); });
}

Json ToJSON(const RpcResp& r) {
  return fields::Encode(r, [](auto& io, auto& v) { return RespFields(io, v); });
}

// ---- Error codes ----

namespace {

// Walks the whole chain of causes, so an ENOENT still counts after callers have wrapped it in
// messages of their own.
bool MissingFile(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Errno() == ENOENT) return true;
  }
  return false;
}

}  // namespace

// The first match wins, so the order matters for an error that fits several codes: one that is an
// invalid request but was caused by ENOENT is reported as a missing file. An error that fits none
// gets "", and control then has only the message.
std::string ErrCode(const std::optional<Error>& err) {
  if (!err) return "";
  if (err->Is(api::ErrPoweredOff)) return std::string(kCodePoweredOff);
  if (err->Is(store::ErrAppNotFound)) return std::string(kCodeAppNotFound);
  if (err->Is(store::ErrSnapshotNotFound)) return std::string(kCodeSnapNotFound);
  if (err->Is(api::ErrAppExists)) return std::string(kCodeAppExists);
  if (MissingFile(*err)) return std::string(kCodeFileNotFound);
  if (err->Is(api::ErrInvalidRequest)) return std::string(kCodeInvalid);
  if (err->Is(api::ErrLimitReached)) return std::string(kCodeLimit);
  return "";
}

std::string ErrString(const std::optional<Error>& err) { return err ? err->message() : ""; }

namespace internal {

// ---- Shared pieces ----

void WriteRPC(ResponseWriter& w, const RpcResp& resp) {
  // The status is 200 even when the record carries an error, so the caller has to look at "err".
  // Headers are set before WriteHeader, which sends them off.
  w.Header().set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(DumpJSON(ToJSON(resp)) + "\n");
}

std::string HeaderValue(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return s;
}

void WriteStreamError(ResponseWriter& w, const Error& err) {
  // Error text can span lines, which would break the header, so it is cleaned first. The code
  // needs no cleaning, as it is one of the constants or empty.
  w.Header().set("X-Vennic-Err", HeaderValue(err.message()));
  w.Header().set("X-Vennic-Err-Code", ErrCode(err));
  w.WriteHeader(500);
}

namespace {

// A request body as the decoder takes it: a little at a time, so that
// nothing much past the first value is read off the stream, and never more
// than the cap in all.
class BodyBuf final : public std::streambuf {
 public:
  BodyBuf(cluster::Reader* body, size_t cap) : body_(body), left_(cap) {}

  bool capped() const { return capped_; }
  const std::optional<Error>& error() const { return err_; }

 protected:
  // Called when the decoder has used up the buffer. A missing body, a read error, the cap and the
  // body's real end all look like end of file to the decoder; error() and capped() tell DecodeBody
  // which it was.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (body_ == nullptr || err_) return traits_type::eof();
    // Reached only when the decoder asks for a byte beyond the cap, so a value it completes within
    // the cap is not refused.
    if (left_ == 0) {
      capped_ = true;
      return traits_type::eof();
    }
    // Bounded by what is left as well as by the buffer: with 100 bytes left, at most 100 are asked
    // for, not 4096. That keeps the subtraction below from wrapping.
    auto n = body_->Read(std::span<char>(buf_, std::min(sizeof buf_, left_)));
    if (!n.ok()) {
      err_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    left_ -= *n;
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  cluster::Reader* body_;
  size_t left_;
  bool capped_ = false;
  std::optional<Error> err_;
  char buf_[4096];
};

// One value; whatever follows it is not looked at.
Result<Json> DecodeStream(std::streambuf& buf) {
  std::istream in(&buf);
  return ReadJSONValue(in);
}

}  // namespace

Result<Json> DecodeText(std::string_view text) {
  std::stringbuf buf{std::string(text)};
  return DecodeStream(buf);
}

Result<Json> DecodeBody(Request& req) {
  BodyBuf buf(req.body, kMaxJSONBody);
  auto j = DecodeStream(buf);
  // A complete value wins whatever state the stream is in. Otherwise the read error and the cap
  // come before the decoder's own error, because a body cut short would be reported as malformed
  // JSON and hide the real cause.
  if (j.ok()) return j;
  if (buf.error()) return *buf.error();
  if (buf.capped()) return Errorf("request body is larger than {} bytes", kMaxJSONBody);
  return j;
}

// The callback copies ctx_, so ctx_ must be declared before on_done_. If the request is already
// abandoned, the stop callback runs inside this constructor and the context starts out cancelled.
RequestContext::RequestContext(const Request& req)
    : ctx_(Context().WithCancel()),
      on_done_(req.done, std::function<void()>([c = ctx_] { c.Cancel(); })) {}

// Takes one pair off the front each round: for "a=1&b=2" and key "b", the first round skips "a=1"
// and leaves "b=2", which gives "2". A key without "=" gives "", the same as an absent one.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    // A pair with a semicolon or a bad escape is skipped, as URL query
    // parsers do.
    if (pair.empty() || pair.find(';') != pair.npos) continue;
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    // Keys are compared after decoding, so "%61=1" answers for "a".
    if (!k.ok() || *k != key) continue;
    auto v = PercentDecode(eq == pair.npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v.ok()) continue;
    return *v;
  }
  return "";
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.WriteString(std::string(text) + "\n");
}

}  // namespace internal

// ---- Dispatch ----

namespace {

using internal::PlainError;
using RouteTable = std::map<std::string, std::vector<Route>, std::less<>>;

void MethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  w.Header().set("Allow", allow);
  PlainError(w, 405, "Method Not Allowed");
}

// The name of "/v1/terminal/{name}": one non-empty segment, unescaped.
std::optional<std::string> TerminalName(std::string_view raw_path) {
  constexpr std::string_view kPrefix = "/v1/terminal/";
  if (!raw_path.starts_with(kPrefix)) return std::nullopt;
  std::string_view seg = raw_path.substr(kPrefix.size());
  // Looked for before decoding, so "/v1/terminal/a/b" is no terminal path and goes on to the route
  // table.
  if (seg.empty() || seg.find('/') != seg.npos) return std::nullopt;
  auto name = PercentDecode(seg, false);
  if (!name.ok()) return std::nullopt;
  return *name;
}

}  // namespace

// Must agree with RPCHandler on how a path is read, so both use TerminalName and the same
// decoding.
bool LongLived(std::string_view method, std::string_view path) {
  // Built once, at the first call, and deliberately not freed, so it stays valid for threads still
  // running at exit. Keys are the method, a blank and the path.
  static const auto* const kLong = [] {
    std::vector<Route> routes;
    internal::AddJSONRoutes(routes);
    internal::AddStreamRoutes(routes);
    auto* keys = new std::set<std::string, std::less<>>;
    for (const auto& r : routes) {
      if (r.long_lived) keys->insert(r.method + " " + r.path);
    }
    return keys;
  }();
  // Any method counts here, even one that RPCHandler then answers with 405.
  if (TerminalName(path)) return true;
  auto decoded = PercentDecode(path, false);
  if (!decoded.ok()) return false;
  return kLong->contains(std::string(method) + " " + *decoded);
}

// The handler keeps a reference to agent, which must outlive it. The table is shared, so copies of
// the handler do not copy the routes.
cluster::Handler RPCHandler(api::NodeAgent& agent) {
  std::vector<Route> routes;
  internal::AddJSONRoutes(routes);
  internal::AddStreamRoutes(routes);
  auto table = std::make_shared<RouteTable>();
  for (auto& r : routes) (*table)[r.path].push_back(std::move(r));

  return [&agent, table](Request& req, ResponseWriter& w) {
    // Comes before the table, which matches whole paths and so cannot hold one with a name in it.
    // TerminalName gets the raw path because it decodes the name itself.
    if (auto name = TerminalName(req.path)) {
      if (req.method != "GET") return MethodNotAllowed(w, "GET");
      return internal::ServeTerminal(agent, *name, req, w);
    }
    auto path = PercentDecode(req.path, false);
    if (!path.ok()) return PlainError(w, 400, "400 Bad Request");
    auto it = table->find(*path);
    if (it == table->end()) return PlainError(w, 404, "404 page not found");
    // Collects the methods passed over, for the Allow header if none fits: a path with GET and
    // POST routes answers a PUT with "GET, POST".
    std::string allow;
    for (const auto& r : it->second) {
      if (r.method == req.method) return r.fn(agent, req, w);
      allow += allow.empty() ? r.method : ", " + r.method;
    }
    MethodNotAllowed(w, allow);
  };
}

}  // namespace vennic::link
