// The page capture: drives a running headless Chrome over the DevTools
// protocol (JSON messages on one WebSocket) to load a page and return a PNG
// picture of it.
//
// Capture attaches to Chrome's first page target, enables the page domain and
// its lifecycle events, sets the cookie when one is given, navigates, and
// waits for the first paint and a quiet network. A painted page is shot,
// given a grace look 5 seconds later, and returned. A page that never
// signals a paint is polled every 1.5 seconds until two pictures in a row are
// equal and not blank, or the budget runs out; a page still blank then is
// refused rather than stored as an empty preview.
//
// Every call stands alone: it attaches, works and closes its connection
// (status 1000, "done") before it returns. Safe to call from several threads
// at once, each call with its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vennic::screenshot {

// A cookie set for the page's URL before it loads (path "/", HTTP only,
// same-site "Lax").
struct Cookie {
  std::string name;
  std::string value;
  bool secure = false;
};

// The waits of a capture. The defaults are the capture's own; tests shrink
// them to keep a run short.
struct CaptureTimings {
  Duration attach = std::chrono::seconds(20);             // finding the page target
  Duration attach_retry = std::chrono::milliseconds(250);  // between target-list tries
  Duration call = std::chrono::seconds(30);                // one request's reply
  Duration load_cap = std::chrono::seconds(20);            // the paint wait, at most
  Duration grace = std::chrono::seconds(5);                // before the last look
  Duration poll = std::chrono::milliseconds(1500);         // between polled frames
};

// Loads page_url in the Chrome whose DevTools endpoint is base_url
// ("http://127.0.0.1:PORT") and returns the PNG bytes. ctx bounds the whole
// capture; budget bounds the wait for the page (the paint wait is the lesser
// of the budget and 20 seconds, the polling after it the budget again).
Result<std::string> Capture(const Context& ctx, const std::string& base_url, const std::string& page_url,
                            Duration budget, const std::optional<Cookie>& cookie);
Result<std::string> Capture(const Context& ctx, const std::string& base_url, const std::string& page_url,
                            Duration budget, const std::optional<Cookie>& cookie, const CaptureTimings& timings);

// The preview container's window, whose shots are taken at half scale.
inline constexpr uint32_t kWindowWidth = 1280;
inline constexpr uint32_t kWindowHeight = 800;
// The most pixels a screenshot may have: the window at full scale, four
// times what a half-scale shot holds. A PNG header may announce far more
// than its few bytes carry; nothing that large is decoded.
inline constexpr uint64_t kMaxShotPixels = uint64_t{kWindowWidth} * kWindowHeight;

// True when the PNG is (almost) white: fewer than 3 in 10000 of the pixels
// sampled on every second row and column have a red, green or blue value
// below 248 of 255. A picture with no width or height is blank; bytes that
// are not a PNG, or announce more than kMaxShotPixels, are not.
bool IsMostlyBlank(std::string_view png);

}  // namespace vennic::screenshot
