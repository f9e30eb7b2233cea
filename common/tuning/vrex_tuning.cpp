/*
 * Sends the settings query and reads its "value", asks whether the machine reports the
 * accelerator, and matches a rule expression against the performance events of a monitor reply.
 * The query body is serialized by to_json, sent as a GET to the "setting" service URL of the
 * current config, and the reply object is decoded. VrexTuned decodes each array element as an
 * Event and evaluates the expression on the event's short object name from getObjectName.
 */
#include "common/tuning/vrex_tuning.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/config/config.h"
#include "common/expr/matcher.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/models/json.h"

namespace orveld::tuning {

void to_json(Json& j, const VrexPostBody& b) {
  j = Json::object();
  j["section"] = b.Section;
  j["key"] = b.Key;
}

Result<RespVrexPost> VrexPostBody::Get() const {
  const http::Services& services = config::Current().Rest;
  const std::string url = services.GetURL("setting");
  auto reply = http::Get(services, url, *this);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) {
    // The whole body is already read, so there is never a read error to show.
    fmt::print(stdout, "{}\n{} <nil>\n", reply->status, reply->body);
    std::fflush(stdout);
    return Err("get vrex support failed");
  }
  RespVrexPost out;
  if (auto ok = models::DecodeObject(reply->body, "RespVrexPost", {{"value", &out.Value}}); !ok)
    return Err(std::move(ok.error()));
  return out;
}

Result<bool> IsSupportVrex() {
  // A failed query is logged and returned as an error, not as false.
  auto reply = VrexPostBody{"bios", "vrex_support"}.Get();
  if (!reply) {
    log::Info("get support_vrex failed");
    return Err("get support_vrex failed");
  }
  // Any other value, empty included, gives false rather than an error.
  return reply->Value == "yes";
}

bool VrexTuned(const Json& reply, std::string_view expression) {
  log::Infof("expression: {}", expression);
  // Parsed once; a parse error is reported for every event, like an
  // evaluation error.
  const auto parsed = expr::Expression::Parse(expression);
  for (const auto& [key, value] : reply.items()) {
    // Scalars and objects under a key are skipped; only list entries are matched.
    if (!value.is_array()) continue;
    for (const Json& element : value) {
      Event event;
      auto decoded = expr::Decode(element, "Event",
                                  {{"OverHead", &event.OverHead}, {"Object", &event.Object}, {"Symbol", &event.Symbol}});
      if (!decoded) {
        log::Errorf("map {} convert to struct err {}", expr::ValueText(element), decoded.error());
        continue;
      }
      log::Infof("OverHead: {}, Object: {}, Symbol: {}", event.OverHead, event.Object, event.Symbol);
      if (!parsed) {
        log::Errorf("match error: {}", parsed.error());
        continue;
      }
      // The expression sees only "object": "libc.so.6" becomes "libc".
      const expr::MapRecord::Map record{{"object", getObjectName(event.Object)}};
      auto match = parsed->Evaluate(expr::MapRecord(record));
      if (!match) {
        log::Errorf("match error: {}", match.error());
        continue;
      }
      if (*match) {
        log::Infof("expression {} matches", expression);
        // Stops at the first matching event; later elements are neither decoded nor logged.
        return true;
      }
    }
  }
  return false;
}

std::string getObjectName(std::string_view object) {
  // find gives npos when the character is absent, and substr(0, npos) keeps the whole view, so a
  // name with no '.' or '-' comes back unchanged.
  std::string_view name = object.substr(0, object.find('.'));
  return std::string(name.substr(0, name.find('-')));
}

}  // namespace orveld::tuning
