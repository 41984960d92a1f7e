// The screenshot engine: takes preview pictures of app pages in a headless
// Chrome that runs in a short-lived podman container.
//
// A shot checks the request, probes the page (any HTTP answer within 10
// seconds will do), starts the container "vennic-screenshot" of the image
// "zenika/alpine-chrome:latest" with Chrome's DevTools port 9222 published
// on a free 127.0.0.1 port, lets the capture load the page and return a PNG
// (retrying once), and removes the container on every path once it has been
// started. An isolated shot runs the container on the podman network
// "vennic-preview" (10.89.0.0/24), whose forwarded traffic the nftables table
// "inet vennic_preview" restricts to the page's own host on ports 80 and
// 443, the ranges the request allows and the public internet.
//
// Nothing from a request reaches a command line or the firewall script
// unchecked: the URL must be an absolute http or https URL with a proper host
// name or address, the cookie a valid cookie name and value, the allowed
// ranges IPv4 addresses or ranges (written in canonical form). A request
// that fails these checks is refused with an error matching
// api::ErrInvalidRequest before anything runs.
//
// Its container, network, firewall table and script file are fixed names,
// so the engine runs one shot at a time: a second shot waits for its turn,
// as long as its own wait allows, instead of replacing the running
// container. The image preparation and the network creation run at most
// once per engine, also when first called from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "node/api/api.h"
#include "node/screenshot/capture.h"
#include "system/run/runner.h"

namespace vennic::screenshot {

inline constexpr const char* kImage = "zenika/alpine-chrome:latest";
inline constexpr const char* kContainer = "vennic-screenshot";
inline constexpr const char* kNetwork = "vennic-preview";
inline constexpr const char* kSubnet = "10.89.0.0/24";
inline constexpr const char* kTable = "vennic_preview";
// How long a shot waits for the one before it: a little more than the
// longest a shot without the first image pull takes.
inline constexpr auto kTurnWait = std::chrono::minutes(5);

// A host name's addresses, in the resolver's order.
using LookupFunc = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;
// Ok when the page answers at all.
using ReadyFunc = std::function<Status(const std::string& url)>;
// Loads the page in the Chrome at the DevTools base URL; the PNG bytes.
using CaptureFunc = std::function<Result<std::string>(const Context& ctx, const std::string& base_url,
                                                      const std::string& page_url, Duration budget,
                                                      const std::optional<Cookie>& cookie)>;

// The system resolver (getaddrinfo), each address once.
Result<std::vector<boost::asio::ip::address>> SystemLookup(const std::string& host);

// An HTTP GET of url bounded by 10 seconds; any response, whatever its
// status, counts as serving. Redirects are not followed.
Status AppIsServing(const std::string& url);

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> FreeLoopbackPort();

class Engine {
 public:
  // scratch: the engine's directory ("previews" under the data directory);
  // the egress script is kept in its ".work" directory. A function left
  // empty takes the default (SystemLookup, AppIsServing, Capture).
  Engine(run::Runner& runner, std::string scratch, LookupFunc lookup = nullptr, ReadyFunc ready = nullptr,
         CaptureFunc capture = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes one picture of spec.url; the PNG bytes. While another shot runs
  // it waits for its turn until wait ends (the first form: at most
  // kTurnWait), and then fails without running anything.
  Result<std::string> Shoot(const api::ScreenshotSpec& spec);
  Result<std::string> Shoot(const api::ScreenshotSpec& spec, const Context& wait);

  // The script of the egress table for these target addresses and allowed
  // ranges (already checked).
  static std::string EgressScript(const std::vector<std::string>& targets, const std::vector<std::string>& allow);

 private:
  void Prepare();
  void EnsureNetwork();
  Result<std::vector<std::string>> ResolveTarget(const std::string& host);
  Status ApplyEgress(const std::vector<std::string>& targets, const std::vector<std::string>& allow);
  void RemoveContainer();
  // Waits until no other shot runs and takes the turn; an error once wait
  // ends first. EndTurn hands it on.
  Status TakeTurn(const Context& wait);
  void EndTurn();

  run::Runner& runner_;
  std::string scratch_;
  LookupFunc lookup_;
  ReadyFunc ready_;
  CaptureFunc capture_;
  std::once_flag prepare_once_;
  std::once_flag network_once_;
  Mutex turn_mu_;
  CondVar turn_cv_;
  bool shooting_ GUARDED_BY(turn_mu_) = false;
};

// The engine the machine keeps for the daemon's life.
std::unique_ptr<Engine> NewEngine(run::Runner& runner, std::string scratch, LookupFunc lookup = nullptr,
                                  ReadyFunc ready = nullptr, CaptureFunc capture = nullptr);

}  // namespace vennic::screenshot
