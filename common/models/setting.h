// Body and reply of the analysis service's "setting" resource, shared by the
// placement scheduler (apply) and the profile check (compare). Stateless;
// callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/models/json.h"

namespace orveld::http {
struct Services;
}  // namespace orveld::http

namespace orveld::models {

/// Reply {"status", "value"}.
struct RespPut {
  std::string Status;
  std::string Value;

  static Result<RespPut> FromJson(std::string_view text);
};

/// Request body {"section", "key", "value"}. A reply status other than 200
/// fails with "connect to configurator service failed".
struct ConfigPutBody {
  std::string Section;
  std::string Key;
  std::string Value;

  Result<RespPut> Get(const http::Services& services) const;   // is the value valid
  Result<RespPut> Put(const http::Services& services) const;   // apply it
  Result<RespPut> Post(const http::Services& services) const;  // compare it with the system
};

void to_json(Json& j, const ConfigPutBody& body);

}  // namespace orveld::models
