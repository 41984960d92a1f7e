// Alerts: each identified within its audience by the fingerprint of the
// problem it reports, with its history of events, dismissals, pauses of an
// alert type, and the small key/value state of the checks that raise them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

// The number of events kept per alert; older ones are pruned on insert.
inline constexpr int kAlertEventsKept = 100;

inline constexpr const char* kAlertOpen = "open";
inline constexpr const char* kAlertResolved = "resolved";

struct Alert {
  std::string id;
  std::string fingerprint;
  std::string audience_kind;
  std::string audience_id;
  std::string type;
  std::string resource_kind;
  std::string resource_id;
  std::string resource_label;
  std::string title;
  std::string message;
  std::string link;
  std::string evidence;
  std::string severity;
  std::string status;  // "open" when new
  int64_t version = 0;  // 1 when new
  Time first_seen;
  Time last_seen;
  Time resolved_at;  // the zero time while not resolved
  std::string resolve_reason;
};

// One entry of an alert's history.
struct AlertEvent {
  int64_t id = 0;  // assigned by the database, increasing
  std::string alert_id;
  Time created_at;
  std::string kind;
  std::string severity;
  std::string detail;
};

struct AlertDismissal {
  std::string alert_id;
  std::string actor;
  int64_t version = 0;  // the alert version that was dismissed
  Time dismissed_at;
};

// A pause of one alert type for one audience.
struct AlertPause {
  std::string audience_kind;
  std::string audience_id;
  std::string type;
  Time until;  // the zero time: until cleared
  std::string actor;
  Time created_at;

  // Whether the pause holds at the given time.
  bool Active(Time now) const { return until.IsZero() || now < until; }
};

Json AlertToJSON(const Alert& a);
Json AlertPauseToJSON(const AlertPause& p);

}  // namespace vennic::store
