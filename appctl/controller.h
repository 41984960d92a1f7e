// Client of the app socket.
//
// Every process of an app container (and the host tool acting for an app
// account) asks about and acts on its own app through this client. It speaks
// HTTP/1.1 over the app socket, which the node relays to control; the
// connecting process's uid says which app it is, so no request names the
// app. Replies are small JSON records; a refusal (any status outside
// 200-299) carries {"error": "..."} and comes back as an error with exactly
// that text.
//
// A Controller is built per command run and used by one thread at a time;
// every request dials the socket anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appctl/records.h"
#include "base/duration.h"
#include "base/error.h"

namespace vennic::appctl {

// The app socket inside app containers and assistant sandboxes.
inline constexpr std::string_view kContainerSocket = "/run/vennic/vennic.sock";
// The app socket on the host.
inline constexpr std::string_view kHostSocket = "/run/vennic/node/app/vennic.sock";

// The whole of one request, reply body included, must fit in this time.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(600);

// The refusal of an app that is powered off; compare with err.Is.
inline const Error ErrAppPoweredOff = Error::Shared("app is powered off; power it on first");

class Controller {
 public:
  // `timeout` bounds each whole request; tests shorten it.
  explicit Controller(std::string socket_file, Duration timeout = kRequestTimeout);

  const std::string& socket_file() const { return socket_file_; }

  // GET /v1/self: the calling app.
  Result<SelfInfo> Self();

  // The lifecycle routes (POST /v1/self/<action>): control's message.
  Result<std::string> Ensure();
  Result<std::string> Deploy();
  Result<std::string> Start();
  Result<std::string> Stop();
  Result<std::string> Restart();
  Result<std::string> PowerOn();
  Result<std::string> PowerOff();
  Result<std::string> Reboot();

  // GET /v1/self/status: the status text.
  Result<std::string> Status();
  // GET /v1/self/logs?lines=<lines>: the last lines of the app log.
  Result<std::string> Logs(int lines);

  // POST /v1/self/tool/<name> with the arguments (JSON) as the body.
  Result<ToolResponse> Tool(std::string_view name, std::string_view args_json);

 private:
  Result<std::string> message(std::string_view path);
  // Sends one request (with `body`, a JSON body) and gives the body of a
  // successful reply; a refusal becomes its error.
  Result<std::string> requestBody(std::string_view method, const std::string& path,
                                  std::optional<std::string_view> body);
  // The same, decoding the reply into the record T.
  template <typename T>
  Result<T> requestRecord(std::string_view method, const std::string& path,
                          std::optional<std::string_view> body);

  std::string socket_file_;
  Duration timeout_;
};

// Escapes text as one path segment of a URL: letters, digits, "-._~" and
// "$&+:=@" stay, every other byte becomes %XX. The segments "." and ".."
// are escaped whole so that they never move the path.
std::string EscapePathSegment(std::string_view s);

}  // namespace vennic::appctl
