/*
 * Sends one monitor query and judges the reply in two layers. MonitorBody::Get performs the HTTP
 * GET with the body written by to_json, turns any status but 200 into a fixed error, and decodes a
 * 200 reply. MonitorGet builds that body with upper-cased module and purpose, then treats any
 * reply status but exactly "OK" as a failure whose text is the reply value. Both failure paths log
 * with the module as given.
 */
#include "common/models/monitor.h"

#include "common/base/text.h"
#include "common/http/http.h"
#include "common/log/log.h"

namespace orveld::models {

Result<MonitorGetResp> MonitorGetResp::FromJson(std::string_view text) {
  MonitorGetResp r;
  // Missing or null keys leave a member empty, so a reply without "status" fails the "OK" check in
  // MonitorGet.
  auto ok = DecodeObject(text, "MonitorGetResp", {{"status", &r.Status}, {"value", &r.Value}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

void to_json(Json& j, const MonitorBody& m) {
  j = Json::object();
  j["module"] = m.Module;
  j["purpose"] = m.Purpose;
  j["fmt"] = m.Fmt;
  j["path"] = m.Path;
  j["para"] = m.Para;
}

Result<MonitorGetResp> MonitorBody::Get(const http::Services& services) const {
  auto reply = http::Get(services, services.GetURL("monitor"), *this);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) return Err("connect to monitor service failed");
  return MonitorGetResp::FromJson(reply->body);
}

Result<std::string> MonitorGet(const http::Services& services, std::string_view module,
                               std::string_view purpose, std::string_view format,
                               std::string_view path, std::string_view para) {
  MonitorBody request{AsciiUpper(module), AsciiUpper(purpose), std::string(format), std::string(path),
                      std::string(para)};
  auto reply = request.Get(services);
  if (!reply) {
    log::Errorf("model monitor module {} get data failed: {}", module, reply.error());
    return Err(std::move(reply.error()));
  }
  // The comparison is case-sensitive: "ok" or "Ok" fails here.
  if (reply->Status == "OK") return std::move(reply->Value);
  log::Errorf("model monitor module {} get data failed, error: {}", module, reply->Value);
  // The value is the whole error text, with no prefix added.
  return Err(std::move(reply->Value));
}

}  // namespace orveld::models
