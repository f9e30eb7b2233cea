// The map-to-record decoder: fills the fields of a record from a JSON object
// (a decoded reply or one element of it), and the text form in which such a
// generic value is shown in log lines. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace orveld::expr {

using Json = nlohmann::ordered_json;

/// Where one field goes. `Json*` takes any JSON value as it is.
using Target = std::variant<std::string*, std::int64_t*, std::int32_t*, bool*, float*, double*,
                            Json*>;

/// One field of a record: its name and where its value goes.
struct Member {
  std::string_view key;
  Target target;
};

/// Fills `members` from `object`. Each member takes the key equal to its name
/// or, failing that, the first key equal to it without regard to ASCII case;
/// unknown keys are ignored, null and missing keys leave the member as it
/// was, and null as the whole value fills nothing. A value other than an
/// object, or a value of the wrong type for its member ("json: cannot
/// unmarshal number 1.5 into field Event.overhead of type string") fails with
/// an error naming `record` and the key; numbers never become text and text
/// never becomes a number.
Result<> Decode(const Json& object, std::string_view record, std::span<const Member> members);
Result<> Decode(const Json& object, std::string_view record, std::initializer_list<Member> members);

/// Parses `text` as one JSON value. Errors are "json: " and the parser's
/// reason, with the position.
Result<Json> Parse(std::string_view text);

/// How log lines show a generic value: objects as "map[k1:v1 k2:v2]" in key
/// order, lists as "[a b]", text unquoted, null as "<nil>".
std::string ValueText(const Json& value);

}  // namespace orveld::expr
