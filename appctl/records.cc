#include "appctl/records.h"

namespace vennic::appctl {

namespace {

Status RequireObject(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot read {} as an object", j.type_name());
  return Ok();
}

}  // namespace

Json SelfInfo::ToJSON() const {
  Json j = Json::object();
  j["name"] = name;
  j["url"] = url;
  j["port"] = port;
  PutTime(j, "created_at", created_at);
  return j;
}

Result<SelfInfo> SelfInfo::FromJSON(const Json& j) {
  SelfInfo s;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "name", &s.name));
  VN_TRY(ReadJSON(j, "url", &s.url));
  VN_TRY(ReadJSON(j, "port", &s.port));
  VN_TRY(ReadJSON(j, "created_at", &s.created_at));
  return s;
}

Json MessageResponse::ToJSON() const { return Json{{"message", message}}; }

Result<MessageResponse> MessageResponse::FromJSON(const Json& j) {
  MessageResponse r;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "message", &r.message));
  return r;
}

Json OutputResponse::ToJSON() const { return Json{{"output", output}}; }

Result<OutputResponse> OutputResponse::FromJSON(const Json& j) {
  OutputResponse r;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "output", &r.output));
  return r;
}

Json ToolResponse::ToJSON() const {
  Json j = Json::object();
  j["output"] = output;
  j["is_error"] = is_error;
  return j;
}

Result<ToolResponse> ToolResponse::FromJSON(const Json& j) {
  ToolResponse r;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "output", &r.output));
  VN_TRY(ReadJSON(j, "is_error", &r.is_error));
  return r;
}

Json ErrorResponse::ToJSON() const { return Json{{"error", error}}; }

Result<ErrorResponse> ErrorResponse::FromJSON(const Json& j) {
  ErrorResponse r;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "error", &r.error));
  return r;
}

}  // namespace vennic::appctl
