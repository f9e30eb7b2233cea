// Backup and restore resource "profile" of the local analysis service: back
// up one setting into a file, or put it back from there. Stateless; callable
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/models/json.h"

namespace orveld::http {
struct Services;
}  // namespace orveld::http

namespace orveld::models {

/// Reply: "status" and "value". Callers judge the status word themselves.
struct RespBody {
  std::string Status;
  std::string Value;

  static Result<RespBody> FromJson(std::string_view text);
};

/// Request {"section", "config", "path"}.
struct Profile {
  std::string Section;
  std::string Config;
  std::string Path;

  /// GET of "profile"; any status but 200: "backup profile <Config> failed".
  Result<RespBody> Backup(const http::Services& services) const;
  /// PUT of "profile"; any status but 200: "resume config <Config> failed".
  Result<RespBody> Resume(const http::Services& services) const;
};

void to_json(Json& j, const Profile& p);

}  // namespace orveld::models
