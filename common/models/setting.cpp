#include "common/models/setting.h"

#include <algorithm>
#include <cctype>

#include "common/config/config.h"
#include "common/http/http.h"

namespace orveld::models {
namespace {

Result<RespPut> Exchange(std::string_view method, const ConfigPutBody& body) {
  auto reply = http::Send(method, config::GetURL("setting"), body);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) return Err("connect to configurator service failed");
  return RespPut::FromJson(reply->body);
}

}  // namespace

Result<RespPut> RespPut::FromJson(std::string_view text) {
  RespPut r;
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

Result<RespPut> ConfigPutBody::Get() const { return Exchange("GET", *this); }
Result<RespPut> ConfigPutBody::Put() const { return Exchange("PUT", *this); }
Result<RespPut> ConfigPutBody::Post() const { return Exchange("POST", *this); }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace orveld::models
