// The routes that carry raw bodies or stream their answers: file contents,
// archives, send and receive streams, screenshots and assistant turns.
// Bodies are passed through as streams, never held whole (a file read with
// a "max" is the exception: the agent returns it whole, bounded by it).
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/base64.h"
#include "node/link/internal.h"
#include "node/link/router.h"

namespace vennic::link::internal {

using api::NodeAgent;
using cluster::Request;
using cluster::ResponseWriter;

namespace {

// "mode": an unsigned octal number of at most 32 bits; anything else is 0,
// and a larger number is all 32 bits set.
uint32_t ParseMode(std::string_view s) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return 0;
    // Once past 32 bits the value only has to stay past them.
    if (v <= kMax) v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<uint32_t>(std::min(v, kMax));
}

// "max": a signed decimal 64-bit number; anything else is 0, and a number
// out of range is the nearest end of the range.
int64_t ParseMax(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)ptr;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || v > kMax + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (negative) return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Error BadRequest(const Error& err) { return Error::New("bad request: " + err.message()); }

// A raw answer body. Once it has begun its status is out, so a failure
// can only end it early; it must then end so that control sees it broken
// rather than complete.
class RawBody : public Writer {
 public:
  // Completes the answer: a clean end after success; the stream error when
  // nothing was written yet; a broken end for a body that had begun.
  virtual void Finish(const Status& st) = 0;
};

// Written straight onto the request's stream, taken over from the server:
// chunked, so that an abandoned body lacks its last chunk, and reset when
// it fails midway.
class StreamBody final : public RawBody {
 public:
  explicit StreamBody(std::shared_ptr<cluster::ByteStream> s) : s_(std::move(s)) {}
  ~StreamBody() override {
    if (!finished_) s_->Reset();
  }

  vennic::Status Write(std::string_view data) override {
    if (data.empty()) return Ok();
    std::string out;
    if (!begun_) {
      begun_ = true;
      out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    }
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
    return s_->WriteString(out);
  }

  void Finish(const Status& st) override {
    finished_ = true;
    if (!st.ok() && begun_) return s_->Reset();
    if (!st.ok()) {
      (void)s_->WriteString(fmt::format(
          "HTTP/1.1 500 Internal Server Error\r\nX-Vennic-Err: {}\r\nX-Vennic-Err-Code: {}\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n",
          HeaderValue(st.error().message()), ErrCode(st.error())));
    } else if (!begun_) {
      (void)s_->WriteString("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      (void)s_->WriteString("0\r\n\r\n");
    }
    s_->Close();
  }

 private:
  std::shared_ptr<cluster::ByteStream> s_;
  bool begun_ = false;
  bool finished_ = false;
};

// Through the server's writer, where the stream cannot be taken over: a
// failure after the start only ends the body.
class ServerBody final : public RawBody {
 public:
  explicit ServerBody(ResponseWriter& w) : w_(w) {}
  vennic::Status Write(std::string_view data) override {
    if (data.empty()) return Ok();
    begun_ = true;
    return w_.WriteString(data);
  }
  void Finish(const Status& st) override {
    if (!st.ok() && !begun_) WriteStreamError(w_, st.error());
  }

 private:
  ResponseWriter& w_;
  bool begun_ = false;
};

std::unique_ptr<RawBody> OpenRawBody(ResponseWriter& w) {
  auto h = w.Hijack();
  if (!h.ok()) return std::make_unique<ServerBody>(w);
  return std::make_unique<StreamBody>(h->stream);
}

// A whole file, sent as it is read, through the server's writer so that the
// answer is the one the same bytes written at once would get. What the
// server would hold back is read first: a failure within it still gets the
// stream error; a later one gives the answer up, so that control never
// takes a shortened file for a whole one.
void ServeFile(Result<std::unique_ptr<api::ReadCloser>> file, ResponseWriter& w) {
  if (!file.ok()) return WriteStreamError(w, file.error());
  std::unique_ptr<api::ReadCloser> r = std::move(*file);
  std::string buf(std::max<size_t>(cluster::kServerHeldBody + 1, 64 * 1024), '\0');
  size_t held = 0;
  bool ended = false;
  while (!ended && held <= cluster::kServerHeldBody) {
    auto n = r->Read(std::span<char>(buf).subspan(held));
    if (!n.ok()) {
      (void)r->Close();
      return WriteStreamError(w, n.error());
    }
    ended = *n == 0;
    held += *n;
  }
  w.WriteHeader(200);
  vennic::Status st = w.Write(std::span<const char>(buf.data(), held));
  while (st.ok() && !ended) {
    auto n = r->Read(buf);
    if (!n.ok()) {
      st = n.error();
    } else if (*n == 0) {
      ended = true;
    } else {
      st = w.Write(std::span<const char>(buf.data(), *n));
    }
  }
  (void)r->Close();
  if (!st.ok()) w.Abort();
}

std::string Q(const Request& req, std::string_view key) { return QueryValue(req.query, key); }

void ServeArchive(Result<std::unique_ptr<api::ReadCloser>> archive, ResponseWriter& w) {
  if (!archive.ok()) return WriteStreamError(w, archive.error());
  std::unique_ptr<api::ReadCloser> r = std::move(*archive);
  auto body = OpenRawBody(w);
  auto copied = Copy(*body, *r);
  (void)r->Close();
  body->Finish(copied.ok() ? Ok() : Status(copied.error()));
}

}  // namespace

void AddStreamRoutes(std::vector<Route>& routes) {
  size_t first = routes.size();
  routes.push_back({"POST", "/v1/screenshot", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      auto j = DecodeBody(req);
                      api::ScreenshotSpec spec;
                      Status st = j.ok() ? api::FromJSON(*j, &spec) : Status(j.error());
                      if (!st.ok()) return WriteStreamError(w, BadRequest(st.error()));
                      auto png = a.Screenshot(spec);
                      if (!png.ok()) return WriteStreamError(w, png.error());
                      w.WriteHeader(200);
                      (void)w.WriteString(*png);
                    }});

  routes.push_back({"POST", "/v1/assistant-turn", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      auto j = DecodeBody(req);
                      api::AssistantTurnSpec spec;
                      Status st = j.ok() ? api::FromJSON(*j, &spec) : Status(j.error());
                      if (!st.ok()) return WriteStreamError(w, BadRequest(st.error()));
                      w.Header().set("Content-Type", "application/x-ndjson");
                      w.WriteHeader(200);
                      auto emit = [&w](const api::AssistantEvent& ev) {
                        (void)w.WriteString(DumpJSON(api::ToJSON(ev)) + "\n");
                        (void)w.Flush();
                      };
                      RequestContext ctx(req);
                      Status turn = a.RunAssistantTurn(ctx.get(), spec, emit);
                      if (!turn.ok()) {
                        api::AssistantEvent ev;
                        ev.type = std::string(api::kEventError);
                        ev.error_msg = turn.error().message();
                        emit(ev);
                      }
                    }});

  routes.push_back({"PUT", "/v1/file", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      WriteRPC(w, OkAnswer(a.WriteFileFrom(Q(req, "name"), Q(req, "path"), *req.body,
                                                           ParseMode(Q(req, "mode")))));
                    }});
  routes.push_back({"GET", "/v1/file", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      int64_t max = ParseMax(Q(req, "max"));
                      if (max <= 0) return ServeFile(a.OpenFile(Q(req, "name"), Q(req, "path")), w);
                      auto data = a.ReadFileMax(Q(req, "name"), Q(req, "path"), max);
                      if (!data.ok()) return WriteStreamError(w, data.error());
                      w.WriteHeader(200);
                      (void)w.WriteString(*data);
                    }});

  routes.push_back({"GET", "/v1/export", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      ServeArchive(a.ArchiveWorkspace(Q(req, "name"), archive::Format(Q(req, "format"))), w);
                    }});
  routes.push_back({"GET", "/v1/snapshot-export", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      ServeArchive(a.ArchiveSnapshot(Q(req, "name"), Q(req, "id"),
                                                     archive::Format(Q(req, "format"))),
                                   w);
                    }});
  routes.push_back({"POST", "/v1/tar", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      auto paths = a.ExtractTar(Q(req, "name"), *req.body);
                      if (!paths.ok()) return WriteRPC(w, ErrorAnswer(paths.error()));
                      RpcResp resp;
                      resp.paths = std::move(*paths);
                      WriteRPC(w, resp);
                    }});

  routes.push_back({"GET", "/v1/subvol-send", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      RequestContext ctx(req);
                      auto body = OpenRawBody(w);
                      body->Finish(a.SendAppSubvolume(ctx.get(), Q(req, "name"), Q(req, "id"), *body));
                    }});
  routes.push_back({"GET", "/v1/base-send", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      RequestContext ctx(req);
                      auto body = OpenRawBody(w);
                      body->Finish(a.SendBaseSubvolume(ctx.get(), Q(req, "uuid"), *body));
                    }});
  routes.push_back({"POST", "/v1/base-receive", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      RequestContext ctx(req);
                      WriteRPC(w, OkAnswer(a.ReceiveBase(ctx.get(), Q(req, "uuid"), *req.body)));
                    }});
  routes.push_back({"POST", "/v1/subvol-receive", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                      auto spec = [&]() -> Result<api::ProvisionSpec> {
                        VN_ASSIGN_OR_RETURN(std::string text, DecodeBase64(req.Header("X-Vennic-Move-Spec")));
                        VN_ASSIGN_OR_RETURN(Json j, DecodeText(text));
                        api::ProvisionSpec s;
                        VN_TRY(api::FromJSON(j, &s));
                        return s;
                      }();
                      if (!spec.ok()) {
                        RpcResp resp;
                        resp.err = "bad move spec: " + spec.error().message();
                        return WriteRPC(w, resp);
                      }
                      RequestContext ctx(req);
                      WriteRPC(w, OkAnswer(a.ReceiveApp(ctx.get(), *spec, *req.body)));
                    }});
  // Every one of them carries a body or an answer as long as control's.
  for (size_t i = first; i < routes.size(); ++i) routes[i].long_lived = true;
}

}  // namespace vennic::link::internal
