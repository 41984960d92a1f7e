/*
 * Converts the app socket's reply records to and from JSON. One template per record lists its keys
 * and members, and the macro below builds both directions from that list, so writing and reading
 * cannot drift apart. Reading starts from a default record, requires a JSON object, then fills in
 * the fields.
 */
#include "appctl/records.h"

#include "base/fields.h"

namespace vennic::appctl {

namespace {

// Runs before any field is read, so a bare 3 fails as "cannot read number as an object". An empty
// object passes and leaves the defaults.
Status RequireObject(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot read {} as an object", j.type_name());
  return Ok();
}

// R is deduced, so one list takes a const record for writing and a mutable one for reading. Call
// order is key order in the output, and the first failing field ends the walk.
template <typename IO, typename R>
Status SelfFields(IO& io, R& s) {
  VN_TRY(io("name", s.name));
  VN_TRY(io("url", s.url));
  VN_TRY(io("port", s.port));
  VN_TRY(io("created_at", s.created_at));
  return Ok();
}
template <typename IO, typename R>
Status MessageFields(IO& io, R& r) {
  return io("message", r.message);
}
template <typename IO, typename R>
Status OutputFields(IO& io, R& r) {
  return io("output", r.output);
}
template <typename IO, typename R>
Status ToolFields(IO& io, R& r) {
  VN_TRY(io("output", r.output));
  VN_TRY(io("is_error", r.is_error));
  return Ok();
}
template <typename IO, typename R>
Status ErrorFields(IO& io, R& r) {
  return io("error", r.error);
}

}  // namespace

// Each record's field list, walked both ways.
#define VN_APPCTL_RECORD(T, list)                                                \
  Json T::ToJSON() const {                                                       \
    return fields::Encode(*this, [](auto& io, auto& r) { return list(io, r); }); \
  }                                                                              \
  Result<T> T::FromJSON(const Json& j) {                                         \
    T r;                                                                         \
    VN_TRY(RequireObject(j));                                                    \
    VN_TRY(fields::Read(j, &r, [](auto& io, auto& v) { return list(io, v); }));  \
    return r;                                                                    \
  }

VN_APPCTL_RECORD(SelfInfo, SelfFields)
VN_APPCTL_RECORD(MessageResponse, MessageFields)
VN_APPCTL_RECORD(OutputResponse, OutputFields)
VN_APPCTL_RECORD(ToolResponse, ToolFields)
VN_APPCTL_RECORD(ErrorResponse, ErrorFields)

#undef VN_APPCTL_RECORD

}  // namespace vennic::appctl
