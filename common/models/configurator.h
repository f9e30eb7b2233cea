// Settings resource "setting" of the local analysis service: read (and write)
// one key of one section. Stateless; callable from any thread.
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
struct RespConfigurator {
  std::string Status;
  std::string Value;

  static Result<RespConfigurator> FromJson(std::string_view text);
};

/// Request {"section", "key", "value"}.
struct Configurator {
  std::string Section;
  std::string Key;
  std::string Value;

  /// One exchange with the given method. 404 fails with
  /// "section <Section> is not exist", any other status but 200 with
  /// "connect to configurator service failed"; a 200 reply is decoded.
  Result<RespConfigurator> Get(const http::Services& services) const;
  Result<RespConfigurator> Put(const http::Services& services) const;
  Result<RespConfigurator> Post(const http::Services& services) const;

 private:
  Result<RespConfigurator> Exchange(const http::Services& services, std::string_view method) const;
};

void to_json(Json& j, const Configurator& c);

/// The value of section/key. Any error is logged and returned; a status
/// other than exactly "OK" fails with "error: <value>".
Result<std::string> ConfiguratorGet(const http::Services& services, std::string_view section,
                                    std::string_view key);

}  // namespace orveld::models
