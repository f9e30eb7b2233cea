/*
 * Posts a training request whose three paths are written by to_json. Success depends only on a 200
 * status, and the reply body is never read.
 */
#include "common/models/training.h"

#include "common/http/http.h"

namespace orveld::models {

void to_json(Json& j, const Training& t) {
  j = Json::object();
  j["datapath"] = t.DataPath;
  j["modelpath"] = t.ModelPath;
  j["outputpath"] = t.OutputPath;
}

Result<> Training::Post(const http::Services& services) const {
  auto reply = http::Post(services, services.GetURL("training"), *this);
  if (!reply) return Err(std::move(reply.error()));
  // Any other status, even with a JSON body, gives this fixed text.
  if (reply->status != 200) return Err("training data failed");
  return {};
}

}  // namespace orveld::models
