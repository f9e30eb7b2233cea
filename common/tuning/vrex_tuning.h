// The REST exchanges of rule tuning (the monitor query of a rule, the
// accelerator support query) and the matching of the "vrex" rule against the
// performance events of a monitor reply. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/expr/decode.h"

namespace orveld::tuning {

using Json = expr::Json;

/// Monitor query of one rule: {"module", "purpose", "field"}, always all three.
struct RuleBody {
  std::string Module;
  std::string Purpose;
  std::string Field;

  /// POST of "monitor". A status other than 200 is logged and fails with
  /// "get monitor data failed, url: <url>"; the reply must be a JSON object
  /// (null reads as an empty one).
  Result<Json> Post() const;
};
void to_json(Json& j, const RuleBody& b);

/// Reply of the settings query: {"value"}.
struct RespVrexPost {
  std::string Value;
};

/// Settings query {"section", "key"}.
struct VrexPostBody {
  std::string Section;
  std::string Key;

  /// GET of "setting". A status other than 200 prints the status and the
  /// reply on standard output and fails with "get vrex support failed".
  Result<RespVrexPost> Get() const;
};
void to_json(Json& j, const VrexPostBody& b);

/// One performance event of the accelerator rule's monitor reply.
struct Event {
  std::string OverHead;
  std::string Object;
  std::string Symbol;
};

/// Whether the machine reports the accelerator: [bios] vrex_support is
/// exactly "yes". A failed query is logged and fails with
/// "get support_vrex failed".
Result<bool> IsSupportVrex();

/// true when `expression`, evaluated against {"object": short object name},
/// holds for some event in a list value of `reply`. Elements that cannot be
/// decoded and evaluation errors are logged and passed over.
bool VrexTuned(const Json& reply, std::string_view expression);

/// The object name before its first "." and then before its first "-":
/// "libfoo.so.1" gives "libfoo", "zip-two.ko" gives "zip".
std::string getObjectName(std::string_view object);

}  // namespace orveld::tuning
