// Monitoring resource "monitor" of the local analysis service: one data
// query by module and purpose. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/models/json.h"

namespace orveld::http {
struct Services;
}  // namespace orveld::http

namespace orveld::models {

/// Reply: "status" ("OK" on success) and "value".
struct MonitorGetResp {
  std::string Status;
  std::string Value;

  static Result<MonitorGetResp> FromJson(std::string_view text);
};

/// Request {"module", "purpose", "fmt", "path", "para"}.
struct MonitorBody {
  std::string Module;
  std::string Purpose;
  std::string Fmt;
  std::string Path;
  std::string Para;

  /// GET of "monitor"; any status but 200 fails with
  /// "connect to monitor service failed", a 200 reply is decoded.
  Result<MonitorGetResp> Get(const http::Services& services) const;
};

void to_json(Json& j, const MonitorBody& m);

/// The monitor's value. Module and purpose are sent upper-cased. Errors are
/// logged with the module as given; a status other than exactly "OK" fails
/// with the reply's value as the whole error text.
Result<std::string> MonitorGet(const http::Services& services, std::string_view module,
                               std::string_view purpose, std::string_view format,
                               std::string_view path, std::string_view para);

}  // namespace orveld::models
