// Where alerts are sent (destinations), what is left to send (the delivery
// queue) and each user's default state per kind of alert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

inline constexpr const char* kDeliveryPending = "pending";
inline constexpr const char* kDeliverySent = "sent";
inline constexpr const char* kDeliverySuppressed = "suppressed";

// One delivery of one alert event to one destination.
struct AlertDelivery {
  int64_t id = 0;
  std::string alert_id;
  int64_t event_id = 0;
  std::string destination_id;
  std::string status;
  int64_t attempts = 0;
  Time next_attempt;
  std::string last_error;  // failure of the last attempt, or why it was suppressed
  Time created_at;
  Time updated_at;  // the zero time when unset
};

struct AlertDestination {
  std::string id;
  std::string audience_kind;
  std::string audience_id;
  std::string provider;
  std::string label;
  std::string config;  // the provider's settings as one text
  std::string secret;  // the provider's credential as the caller gives it
  std::string min_severity;
  bool enabled = false;
  std::string source;
  Time created_at;
  std::string last_status;
  std::string last_error;
  Time last_sent_at;  // the zero time when never sent
  // Stored joined by ",": an entry cannot contain a comma.
  std::vector<std::string> muted_types;
};

// A user's default state for one kind of alert.
struct AlertDefault {
  std::string user_id;
  std::string kind;
  std::string state;
  Time updated_at;
};

Json AlertDeliveryToJSON(const AlertDelivery& d);
// The secret is never part of the JSON form.
Json AlertDestinationToJSON(const AlertDestination& d);
// The field names are the keys.
Json AlertDefaultToJSON(const AlertDefault& d);

}  // namespace vennic::store
