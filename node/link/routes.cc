// The routes that exchange JSON records: each decodes its request, calls one
// operation of the agent and answers an RpcResp with status 200.
#include <chrono>
#include <limits>

#include "node/link/internal.h"
#include "node/link/router.h"

namespace vennic::link::internal {

using cluster::Request;
using cluster::ResponseWriter;
using api::NodeAgent;

// Leaves ok unset and carries the failure as text plus a code. It stands outside the unnamed
// namespace, like OkAnswer, because the stream routes answer with it too.
RpcResp ErrorAnswer(const Error& err) {
  RpcResp r;
  r.err = ErrString(err);
  r.err_code = ErrCode(err);
  return r;
}

RpcResp OkAnswer(const Status& st) {
  if (!st.ok()) return ErrorAnswer(st.error());
  RpcResp r;
  r.ok = true;
  return r;
}

namespace {

// Sets no err_code, so control gets only the text for a request that could not be decoded. The
// agent has not been called at that point.
RpcResp BadRequest(const Error& err) {
  RpcResp r;
  r.err = "bad request: " + err.message();
  return r;
}

// Success fills output and leaves ok alone, so a caller has to tell failure by err, not by ok. An
// empty output is still a success.
RpcResp OutputAnswer(const Result<std::string>& out) {
  if (!out.ok()) return ErrorAnswer(out.error());
  RpcResp r;
  r.output = *out;
  return r;
}

// A count of units as a duration, held at the ends of the range rather than
// overflowing.
template <typename Unit>
Duration Saturating(int64_t count) {
  // Ticks of Duration in one Unit. If Duration counts nanoseconds, a second gives 1000000000, and
  // counts above 9223372036 are held at the maximum.
  constexpr int64_t kPer = std::chrono::duration_cast<Duration>(Unit(1)).count();
  // Compares against the quotient because multiplying first could already overflow, which is
  // undefined for signed integers. Division truncates toward zero, so a count equal to either
  // quotient still multiplies within range.
  if (count > std::numeric_limits<int64_t>::max() / kPer) return Duration::max();
  if (count < std::numeric_limits<int64_t>::min() / kPer) return Duration::min();
  return Duration(count * kPer);
}

// Fails either when the body does not decode or when the JSON does not fit the record. The route
// wrappers turn both into the same bad request answer.
Result<RpcReq> DecodeReq(Request& req) {
  VN_ASSIGN_OR_RETURN(Json j, DecodeBody(req));
  RpcReq r;
  VN_TRY(FromJSON(j, &r));
  return r;
}

// T needs a default constructor and an api::FromJSON overload that fills it through a pointer.
template <typename T>
Result<T> DecodeRecord(Request& req) {
  VN_ASSIGN_OR_RETURN(Json j, DecodeBody(req));
  T v;
  VN_TRY(api::FromJSON(j, &v));
  return v;
}

using ReqFn = std::function<RpcResp(NodeAgent&, const RpcReq&)>;

// A route over the common request record.
Route R(std::string path, ReqFn fn) {
  // The handler owns fn by move, since the route is kept and called long after R has returned.
  return Route{"POST", std::move(path), [fn = std::move(fn)](NodeAgent& a, Request& req, ResponseWriter& w) {
                 auto r = DecodeReq(req);
                 // Exactly one answer is written on either path, and fn runs only on a record that
                 // decoded, so the callbacks need no check of their own.
                 WriteRPC(w, r.ok() ? fn(a, *r) : BadRequest(r.error()));
               }};
}

// A route over a record of its own.
template <typename T>
Route Rec(std::string path, std::function<RpcResp(NodeAgent&, const T&, Request&)> fn) {
  // Passes the request on beside the record, because a callback that runs long needs it to build a
  // RequestContext. Callers name T themselves: it cannot be deduced from a lambda through
  // std::function.
  return Route{"POST", std::move(path), [fn = std::move(fn)](NodeAgent& a, Request& req, ResponseWriter& w) {
                 auto v = DecodeRecord<T>(req);
                 WriteRPC(w, v.ok() ? fn(a, *v, req) : BadRequest(v.error()));
               }};
}

using NameStatus = vennic::Status (NodeAgent::*)(const std::string&);
using NameOutput = Result<std::string> (NodeAgent::*)(const std::string&);
using PathStatus = vennic::Status (NodeAgent::*)(const std::string&, const std::string&);

// Binds a member function that needs only the name; whatever else the request carries is ignored.
// The call goes through the NodeAgent reference, so virtual operations still dispatch to the
// actual agent.
Route OkByName(std::string path, NameStatus op) {
  return R(std::move(path), [op](NodeAgent& a, const RpcReq& q) { return OkAnswer((a.*op)(q.name)); });
}

Route OutputByName(std::string path, NameOutput op) {
  return R(std::move(path), [op](NodeAgent& a, const RpcReq& q) { return OutputAnswer((a.*op)(q.name)); });
}

Route OkByPath(std::string path, PathStatus op) {
  return R(std::move(path), [op](NodeAgent& a, const RpcReq& q) { return OkAnswer((a.*op)(q.name, q.path)); });
}

// A plain "no" is ok false without err, while a failed check is ok false with err. Callers must
// look at err before they trust a false.
RpcResp Flag(const Result<bool>& r) {
  if (!r.ok()) return ErrorAnswer(r.error());
  RpcResp resp;
  resp.ok = *r;
  return resp;
}

}  // namespace

void AddJSONRoutes(std::vector<Route>& routes) {
  routes.push_back(Rec<api::SyncState>("/v1/sync", [](NodeAgent& a, const api::SyncState& s, Request&) {
    return OkAnswer(a.Sync(s));
  }));
  // An undecodable desired state is not refused: the reconcile runs without
  // one.
  routes.push_back(Route{"POST", "/v1/reconcile", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                           auto desired = DecodeRecord<api::DesiredState>(req);
                           std::optional<api::DesiredState> d;
                           // Moves the record only after a successful decode; otherwise d stays
                           // empty, which is how Reconcile learns that no state was given.
                           if (desired.ok()) d = std::move(*desired);
                           (void)a.Reconcile(d);
                           // The result of the reconcile is dropped, so ok tells control that it
                           // was run, not how it went.
                           RpcResp r;
                           r.ok = true;
                           WriteRPC(w, r);
                         }});
  routes.push_back(Rec<api::ProvisionSpec>("/v1/provision", [](NodeAgent& a, const api::ProvisionSpec& s, Request&) {
    return OkAnswer(a.Provision(s));
  }));
  routes.push_back(
      Rec<api::DeprovisionSpec>("/v1/deprovision", [](NodeAgent& a, const api::DeprovisionSpec& s, Request&) {
        // No result is taken from the call, so every request that decodes is answered with ok.
        a.Deprovision(s);
        return OkAnswer(Ok());
      }));

  routes.push_back(OutputByName("/v1/ensure", &NodeAgent::Ensure));
  routes.push_back(OutputByName("/v1/up", &NodeAgent::Up));
  routes.push_back(OutputByName("/v1/poweron", &NodeAgent::PowerOn));
  routes.push_back(OutputByName("/v1/status", &NodeAgent::Status));

  routes.push_back(OkByName("/v1/down", &NodeAgent::Down));
  routes.push_back(OkByName("/v1/release-chat-runtime", &NodeAgent::ReleaseChatRuntime));
  routes.push_back(OkByName("/v1/prepare-serving", &NodeAgent::PrepareServing));
  routes.push_back(OkByName("/v1/restart", &NodeAgent::Restart));
  routes.push_back(OkByName("/v1/startapp", &NodeAgent::StartApp));
  routes.push_back(OkByName("/v1/stopapp", &NodeAgent::StopApp));
  routes.push_back(OkByName("/v1/restartapp", &NodeAgent::RestartApp));

  routes.push_back(R("/v1/logs", [](NodeAgent& a, const RpcReq& q) { return OutputAnswer(a.Logs(q.name, q.lines)); }));
  routes.push_back(R("/v1/system-logs", [](NodeAgent& a, const RpcReq& q) {
    // System logs are an optional interface beside NodeAgent. An agent that lacks it still has the
    // route and answers with an error, so control sees a message rather than an unknown path.
    auto* reader = dynamic_cast<api::SystemLogReader*>(&a);
    if (reader == nullptr) return ErrorAnswer(Error::New("this node does not support system logs"));
    return OutputAnswer(reader->SystemLogs(q.lines));
  }));
  // Control abandons an exec by ending its stream (it has no reset, and it
  // never half-closes a request it still wants answered): the command then
  // gives up its wait for the node's exec lock, or is ended.
  routes.push_back(Route{"POST", "/v1/exec", [](NodeAgent& a, Request& req, ResponseWriter& w) {
                           auto q = DecodeReq(req);
                           if (!q.ok()) return WriteRPC(w, BadRequest(q.error()));
                           // Must outlive the Exec call, which runs under the context it hands
                           // out. It is built only once the request has decoded.
                           RequestContext ctx(req);
                           // The timeout is held within Duration's range, so a huge timeout_sec
                           // becomes the longest wait instead of wrapping to a negative one.
                           auto r = a.Exec(ctx.get(), q->name, q->command,
                                           Saturating<std::chrono::seconds>(q->timeout_sec));
                           if (!r.ok()) return WriteRPC(w, ErrorAnswer(r.error()));
                           RpcResp resp;
                           resp.exec = std::move(*r);
                           WriteRPC(w, resp);
                         }});
  // Marks the exec route through back(), so nothing may be pushed between that route and this
  // line.
  routes.back().long_lived = true;

  routes.push_back(R("/v1/listfiles", [](NodeAgent& a, const RpcReq& q) {
    auto r = a.ListFiles(q.name, q.path);
    if (!r.ok()) return ErrorAnswer(r.error());
    RpcResp resp;
    resp.listing = std::move(*r);
    return resp;
  }));
  routes.push_back(OkByPath("/v1/deletefile", &NodeAgent::DeleteFile));
  routes.push_back(OkByPath("/v1/makedir", &NodeAgent::MakeDir));
  routes.push_back(R("/v1/movefile", [](NodeAgent& a, const RpcReq& q) {
    return OkAnswer(a.MoveFile(q.name, q.path, q.to));
  }));
  routes.push_back(R("/v1/statfile", [](NodeAgent& a, const RpcReq& q) {
    auto r = a.StatFile(q.name, q.path);
    if (!r.ok()) return ErrorAnswer(r.error());
    RpcResp resp;
    resp.stat = std::move(*r);
    return resp;
  }));
  // FileExists yields a bare bool with no room for an error, so unlike the routes using Flag this
  // one cannot report a failed check.
  routes.push_back(R("/v1/fileexists", [](NodeAgent& a, const RpcReq& q) {
    RpcResp resp;
    resp.ok = a.FileExists(q.name, q.path);
    return resp;
  }));

  routes.push_back(R("/v1/appbaseuuid", [](NodeAgent& a, const RpcReq& q) {
    return OutputAnswer(a.AppBaseUUID(q.name, q.id));
  }));
  routes.push_back(R("/v1/baseexists", [](NodeAgent& a, const RpcReq& q) { return Flag(a.BaseExists(q.uuid)); }));
  routes.push_back(R("/v1/subvolexists", [](NodeAgent& a, const RpcReq& q) {
    return Flag(a.AppSubvolumeExists(q.name, q.id));
  }));

  routes.push_back(R("/v1/setkeys", [](NodeAgent& a, const RpcReq& q) {
    return OkAnswer(a.SetKeys(q.name, q.app_keys, q.profile_keys));
  }));
  routes.push_back(R("/v1/rename", [](NodeAgent& a, const RpcReq& q) {
    return OkAnswer(a.Rename(q.name, q.to, q.id));
  }));
  routes.push_back(R("/v1/setmemorylimit", [](NodeAgent& a, const RpcReq& q) {
    a.SetMemoryLimit(q.name, q.memory_mb);
    return OkAnswer(Ok());
  }));
  routes.push_back(R("/v1/setdisklimit", [](NodeAgent& a, const RpcReq& q) {
    // The limit is converted first only to see that it can be. If that fails, the error is
    // answered and SetDiskLimit is not called, so the old limit stands.
    if (auto bytes = api::DiskBytes(q.disk_mb); !bytes.ok()) return OkAnswer(bytes.error());
    a.SetDiskLimit(q.name, q.disk_mb);
    return OkAnswer(Ok());
  }));
  routes.push_back(R("/v1/setcpulimit", [](NodeAgent& a, const RpcReq& q) {
    a.SetCPULimit(q.name, q.cpu_milli);
    return OkAnswer(Ok());
  }));

  routes.push_back(R("/v1/snapshot", [](NodeAgent& a, const RpcReq& q) {
    auto r = a.TakeSnapshot(q.name, q.label, q.automatic);
    if (!r.ok()) return ErrorAnswer(r.error());
    RpcResp resp;
    resp.snapshot = std::move(*r);
    return resp;
  }));
  // The request is unused here, yet R still decodes it: the body has to be a valid record or the
  // answer is a bad request.
  routes.push_back(R("/v1/snapshots", [](NodeAgent& a, const RpcReq&) {
    auto r = a.Snapshots();
    if (!r.ok()) return ErrorAnswer(r.error());
    RpcResp resp;
    resp.snapshots = std::move(*r);
    return resp;
  }));
  routes.push_back(R("/v1/deletesnapshot", [](NodeAgent& a, const RpcReq& q) {
    return OkAnswer(a.DeleteSnapshot(q.name, q.id));
  }));
  routes.push_back(R("/v1/rollback", [](NodeAgent& a, const RpcReq& q) { return OkAnswer(a.Rollback(q.name, q.id)); }));

  routes.push_back(R("/v1/states", [](NodeAgent& a, const RpcReq& q) {
    RpcResp resp;
    // An oversized max_age_ms becomes the longest Duration, so it still means a very old state is
    // acceptable.
    resp.states = a.States(q.names, Saturating<std::chrono::milliseconds>(q.max_age_ms));
    return resp;
  }));
  routes.push_back(R("/v1/heartbeat", [](NodeAgent& a, const RpcReq&) {
    RpcResp resp;
    resp.heartbeat = a.Heartbeat();
    return resp;
  }));
  routes.push_back(Rec<api::AssistantAnswerSpec>(
      "/v1/assistant-answer", [](NodeAgent& a, const api::AssistantAnswerSpec& s, Request& req) {
        // Ties the assistant's work to this request, and has to live until AnswerAssistant
        // returns.
        RequestContext ctx(req);
        auto r = a.AnswerAssistant(ctx.get(), s);
        if (!r.ok()) return ErrorAnswer(r.error());
        RpcResp resp;
        resp.answer = r->text;
        resp.usage = r->usage;
        return resp;
      }));
  // Applies to the assistant-answer route just pushed; a route added after it must go below this
  // line.
  routes.back().long_lived = true;
}

}  // namespace vennic::link::internal
