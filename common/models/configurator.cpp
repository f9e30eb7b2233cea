/*
 * Calls the settings service over HTTP. Get, Put and Post all go through Exchange, which sends the
 * request with the chosen method to the "setting" URL. Exchange turns a 404 or any other non-200
 * status into an error and decodes a 200 body into RespConfigurator. ConfiguratorGet wraps a GET
 * for one section and key and unwraps its value.
 */
#include "common/models/configurator.h"

#include "common/http/http.h"
#include "common/log/log.h"

namespace orveld::models {

Result<RespConfigurator> RespConfigurator::FromJson(std::string_view text) {
  RespConfigurator r;
  // Fills only the "status" and "value" fields of the reply.
  auto ok = DecodeObject(text, "RespConfigurator", {{"status", &r.Status}, {"value", &r.Value}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

void to_json(Json& j, const Configurator& c) {
  j = Json::object();
  j["section"] = c.Section;
  j["key"] = c.Key;
  j["value"] = c.Value;
}

Result<RespConfigurator> Configurator::Exchange(const http::Services& services,
                                                std::string_view method) const {
  auto reply = http::Send(services, method, services.GetURL("setting"), *this);
  if (!reply) return Err(std::move(reply.error()));
  // The 404 check comes before the general non-200 check, so a missing section gets its own
  // message.
  if (reply->status == 404) return Errf("section {} is not exist", Section);
  if (reply->status != 200) return Err("connect to configurator service failed");
  return RespConfigurator::FromJson(reply->body);
}

Result<RespConfigurator> Configurator::Get(const http::Services& s) const {
  return Exchange(s, "GET");
}
Result<RespConfigurator> Configurator::Put(const http::Services& s) const {
  return Exchange(s, "PUT");
}
Result<RespConfigurator> Configurator::Post(const http::Services& s) const {
  return Exchange(s, "POST");
}

Result<std::string> ConfiguratorGet(const http::Services& services, std::string_view section,
                                    std::string_view key) {
  // The value field is left empty because a read sends only the section and key.
  Configurator request{std::string(section), std::string(key), {}};
  auto reply = request.Get(services);
  if (!reply) {
    log::Errorf("configurator get method return err: {}", reply.error());
    return Err(std::move(reply.error()));
  }
  // Only an exact "OK" counts as success; otherwise Value carries the service's error text.
  if (reply->Status == "OK") return std::move(reply->Value);
  return Errf("error: {}", reply->Value);
}

}  // namespace orveld::models
