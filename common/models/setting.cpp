/*
 * The three ConfigPutBody methods differ only in the HTTP method they pass to Exchange. Exchange
 * sends the body to the "setting" URL, passes transport errors through unchanged, maps any status
 * but 200 to one fixed error, and decodes a 200 reply into RespPut.
 */
#include "common/models/setting.h"

#include "common/http/http.h"

namespace orveld::models {
namespace {

Result<RespPut> Exchange(const http::Services& services, std::string_view method,
                         const ConfigPutBody& body) {
  // http::Send takes the method as text, so one helper serves GET, PUT and POST.
  auto reply = http::Send(services, method, services.GetURL("setting"), body);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) return Err("connect to configurator service failed");
  return RespPut::FromJson(reply->body);
}

}  // namespace

Result<RespPut> RespPut::FromJson(std::string_view text) {
  RespPut r;
  // Missing or null keys leave the members empty.
  auto ok = DecodeObject(text, "RespPut", {{"status", &r.Status}, {"value", &r.Value}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

void to_json(Json& j, const ConfigPutBody& body) {
  j = Json::object();
  j["section"] = body.Section;
  j["key"] = body.Key;
  j["value"] = body.Value;
}

Result<RespPut> ConfigPutBody::Get(const http::Services& s) const {
  return Exchange(s, "GET", *this);
}
Result<RespPut> ConfigPutBody::Put(const http::Services& s) const {
  return Exchange(s, "PUT", *this);
}
Result<RespPut> ConfigPutBody::Post(const http::Services& s) const {
  return Exchange(s, "POST", *this);
}

}  // namespace orveld::models
