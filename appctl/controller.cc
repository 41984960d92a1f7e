/*
 * Turns each call on an app into one HTTP exchange over a Unix socket and its reply into a record
 * or an error. The public methods only choose verb, path and record type; requestRecord decodes
 * what requestBody returns. requestBody connects, writes, reads the header and then the body as
 * steps of one Exchange, which share a single deadline. Failures before the header is complete are
 * reported as an unreachable daemon, later ones without that prefix.
 */
#include "appctl/controller.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace vennic::appctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

namespace {

// Host named in every request; the socket transport does not look at it.
constexpr std::string_view kPlaceholderHost = "vennic";

// Replies carry headers copied from control; allow more than the parser's
// small default.
constexpr uint32_t kHeaderLimit = 1 << 20;

// The text of a transport failure, in the words our messages use.
Error TransportError(std::string_view what, const error_code& ec) {
  // The connection closed before the first byte of a reply; a close in the middle of one is
  // partial_message below.
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error::New("EOF");
  if (ec == http::error::partial_message) return Error::New("unexpected EOF");
  // Only these two categories hold errno values, so only their codes may become an errno error
  // that callers can query.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return what.empty() ? Error::Errno(ec.value()) : Error::Sys(what, ec.value());
  }
  if (what.empty()) return Error::New(ec.message());
  return Errorf("{}: {}", what, ec.message());
}

// One connection driven step by step, every step bounded by the deadline of
// the whole request. A step that passes the deadline closes the socket.
class Exchange {
 public:
  explicit Exchange(Duration timeout)
      : socket_(ioc_), deadline_(std::chrono::steady_clock::now() + timeout), timeout_(timeout) {}

  // Runs one asynchronous operation started by `start` (given its completion
  // handler) to its end or to the deadline.
  template <typename Start>
  Status Step(std::string_view what, Start start) {
    // The handler writes to these locals by reference, so Step must not return while the operation
    // is pending. That is why a timeout closes the socket and then runs the context until the
    // cancelled handler has finished.
    bool done = false;
    error_code result;
    start([&](const error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    // A context that ran out of work in the step before counts as stopped and would run nothing
    // until restarted.
    ioc_.restart();
    while (!done) {
      if (ioc_.run_one_until(deadline_) == 0 && !done) {
        error_code ignored;
        socket_.close(ignored);
        ioc_.restart();
        ioc_.run();
        timed_out_ = true;
        break;
      }
    }
    // Checked before result, which after a timeout may hold just the error caused by closing the
    // socket.
    if (timed_out_) return Errorf("request timed out after {}", FormatDuration(timeout_));
    if (result) return TransportError(what, result);
    return Ok();
  }

  Local::socket& socket() { return socket_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  Local::socket socket_;
  std::chrono::steady_clock::time_point deadline_;
  Duration timeout_;
  bool timed_out_ = false;
};

template <typename T>
Result<T> DecodeRecord(const std::string& body) {
  VN_ASSIGN_OR_RETURN(Json j, ParseJSON(body));
  return T::FromJSON(j);
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A dot is escaped only when the whole segment is "." or "..": "v1.2" stays as it is, ".."
  // becomes "%2E%2E".
  bool dots = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos ||
                (c == '.' && !dots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half, then low half: a space is 0x20 and gives "%20". The unsigned type of c keeps
      // the index in range for bytes above 0x7F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Controller::Controller(std::string socket_file, Duration timeout)
    : socket_file_(std::move(socket_file)), timeout_(timeout) {}

Result<std::string> Controller::requestBody(std::string_view method, const std::string& path,
                                            std::optional<std::string_view> body) {
  http::request<http::string_body> req;
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return Errorf("net/http: invalid method {}", method);
  req.method(verb);
  req.target(path);
  req.version(11);
  req.set(http::field::host, kPlaceholderHost);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(*body);
  }
  // Derives Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();

  Exchange ex(timeout_);
  // Shared by both reads: reading the header may already pull in part of the body, which the
  // second read takes from here.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // Lifts the parser's default size limit, so the deadline is what bounds a long body.
  parser.body_limit(boost::none);

  // Until the reply's header has arrived, a failure means the daemon could
  // not be reached.
  std::string dial = fmt::format("dial unix {}: connect", socket_file_);
  Local::endpoint endpoint;
  // The endpoint's constructor throws, while callers expect a Result; the failure gets the same
  // wording as a failed connect.
  try {
    endpoint = Local::endpoint(socket_file_);
  } catch (const boost::system::system_error& e) {  // a path too long for a socket address
    return Wrapf(TransportError(dial, e.code()), "cannot reach vennic daemon at {}", socket_file_);
  }
  // Written with its namespace because inside this class plain Status names the method.
  vennic::Status sent = ex.Step(dial, [&](auto handler) {
    // A connect handler gets no byte count, so a zero is added to fit the handler Step supplies.
    ex.socket().async_connect(endpoint, [handler](const error_code& ec) mutable { handler(ec, 0); });
  });
  if (sent.ok()) {
    sent = ex.Step("write", [&](auto handler) { http::async_write(ex.socket(), req, handler); });
  }
  if (sent.ok()) {
    sent = ex.Step("read", [&](auto handler) {
      http::async_read_header(ex.socket(), buffer, parser, handler);
    });
  }
  if (!sent.ok()) return Wrapf(sent.error(), "cannot reach vennic daemon at {}", socket_file_);

  // A reply without a body, such as one with Content-Length 0, is complete once its header is
  // read. Failures here get no prefix, since the daemon has answered.
  if (!parser.is_done()) {
    VN_TRY(ex.Step("", [&](auto handler) { http::async_read(ex.socket(), buffer, parser, handler); }));
  }
  error_code ignored;
  ex.socket().close(ignored);

  auto& res = parser.get();
  unsigned status = res.result_int();
  // Redirects are not followed; a 301 is a refusal like any other. A body that does not decode or
  // has an empty error text leaves only the status to report.
  if (status < 200 || status > 299) {
    auto refusal = DecodeRecord<ErrorResponse>(res.body());
    if (!refusal.ok() || refusal->error.empty()) {
      return Errorf("daemon request failed with HTTP {}", status);
    }
    // Matched by its exact text, so that callers can test for this case with Is. If control's
    // wording and the constant ever differ, it becomes an ordinary error.
    if (refusal->error == ErrAppPoweredOff.message()) return ErrAppPoweredOff;
    return Error::New(refusal->error);
  }
  return std::move(res.body());
}

// Defined here and not in the header, so it can be used only from this file.
template <typename T>
Result<T> Controller::requestRecord(std::string_view method, const std::string& path,
                                    std::optional<std::string_view> body) {
  VN_ASSIGN_OR_RETURN(std::string reply, requestBody(method, path, body));
  return DecodeRecord<T>(reply);
}

Result<SelfInfo> Controller::Self() { return requestRecord<SelfInfo>("GET", "/v1/self", std::nullopt); }

Result<std::string> Controller::message(std::string_view path) {
  VN_ASSIGN_OR_RETURN(auto reply, requestRecord<MessageResponse>("POST", std::string(path), std::nullopt));
  return std::move(reply.message);
}

Result<std::string> Controller::Ensure() { return message("/v1/self/ensure"); }
Result<std::string> Controller::Deploy() { return message("/v1/self/deploy"); }
Result<std::string> Controller::Start() { return message("/v1/self/start"); }
Result<std::string> Controller::Stop() { return message("/v1/self/stop"); }
Result<std::string> Controller::Restart() { return message("/v1/self/restart"); }
Result<std::string> Controller::PowerOn() { return message("/v1/self/poweron"); }
Result<std::string> Controller::PowerOff() { return message("/v1/self/poweroff"); }
Result<std::string> Controller::Reboot() { return message("/v1/self/reboot"); }

Result<std::string> Controller::Status() {
  VN_ASSIGN_OR_RETURN(auto reply, requestRecord<OutputResponse>("GET", "/v1/self/status", std::nullopt));
  return std::move(reply.output);
}

Result<std::string> Controller::Logs(int lines) {
  VN_ASSIGN_OR_RETURN(auto reply, requestRecord<OutputResponse>(
                                      "GET", fmt::format("/v1/self/logs?lines={}", lines), std::nullopt));
  return std::move(reply.output);
}

// The arguments go out as given, without being parsed here. A tool that ran but failed comes back
// as a successful Result with is_error set; an error means the call itself failed.
Result<ToolResponse> Controller::Tool(std::string_view name, std::string_view args_json) {
  return requestRecord<ToolResponse>("POST", "/v1/self/tool/" + EscapePathSegment(name), args_json);
}

}  // namespace vennic::appctl
