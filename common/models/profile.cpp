/*
 * Backs up and restores one setting through the "profile" resource. Backup sends the body as a GET
 * and Resume sends it as a PUT. Each fails with a message naming Config on any status but 200, and
 * otherwise decodes the status and value reply without judging the status word.
 */
#include "common/models/profile.h"

#include "common/http/http.h"

namespace orveld::models {

Result<RespBody> RespBody::FromJson(std::string_view text) {
  RespBody r;
  // Missing or null keys leave Status and Value empty.
  auto ok = DecodeObject(text, "RespBody", {{"status", &r.Status}, {"value", &r.Value}});
  if (!ok) return Err(std::move(ok.error()));
  return r;
}

void to_json(Json& j, const Profile& p) {
  j = Json::object();
  j["section"] = p.Section;
  j["config"] = p.Config;
  j["path"] = p.Path;
}

Result<RespBody> Profile::Backup(const http::Services& services) const {
  auto reply = http::Get(services, services.GetURL("profile"), *this);
  if (!reply) return Err(std::move(reply.error()));
  // Config is the only field named in the error, for example "backup profile vm.swappiness
  // failed".
  if (reply->status != 200) return Errf("backup profile {} failed", Config);
  return RespBody::FromJson(reply->body);
}

Result<RespBody> Profile::Resume(const http::Services& services) const {
  auto reply = http::Put(services, services.GetURL("profile"), *this);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) return Errf("resume config {} failed", Config);
  return RespBody::FromJson(reply->body);
}

}  // namespace orveld::models
