/*
 * Decodes a JSON object into typed targets named by Member entries. For each member, Decode finds
 * the matching key and applies the Assign visitor to the member's target pointer. Type and range
 * mismatches become "json: cannot unmarshal" errors that name the record and the key as spelled in
 * the document. Parse wraps the JSON library's parser so it returns errors instead of throwing.
 * ValueText renders any value as text through AppendText.
 */
#include "common/expr/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/base/text.h"

namespace orveld::expr {
namespace {

// Maps a value's JSON type to the kind word used in error messages. All three number types report
// as "number".
std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Numbers keep their source text in errors ("number 1.5").
std::string NumberKind(const Json& value) {
  return value.is_number() ? "number " + value.dump() : std::string(KindName(value));
}

// Floating-point values are refused even when they are whole, because neither branch accepts them.
// Non-negative integers are stored as unsigned, which is why the signed branch excludes them.
// Example: 3000000000 into int32 is above 2147483647, so it is refused.
template <class Int>
bool ToInteger(const Json& value, Int& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return false;
    out = static_cast<Int>(v);
    return true;
  }
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(v);
    return true;
  }
  return false;
}

// Has one overload per target pointer type, chosen by std::visit. It holds a reference to the
// value, so it must not outlive that value.
class Assign {
 public:
  Assign(const Json& value, std::string_view record, std::string_view key)
      : value_(value), record_(record), key_(key) {}

  Result<> operator()(std::string* out) const {
    if (!value_.is_string()) return Mismatch(KindName(value_), "string");
    *out = value_.get<std::string>();
    return {};
  }
  Result<> operator()(bool* out) const {
    if (!value_.is_boolean()) return Mismatch(KindName(value_), "bool");
    *out = value_.get<bool>();
    return {};
  }
  Result<> operator()(std::int64_t* out) const {
    if (!ToInteger(value_, *out)) return Mismatch(NumberKind(value_), "int64");
    return {};
  }
  Result<> operator()(std::int32_t* out) const {
    if (!ToInteger(value_, *out)) return Mismatch(NumberKind(value_), "int32");
    return {};
  }
  // Accepts any number whose magnitude fits in a float, and may lose precision doing so. Only
  // values beyond the float maximum are refused.
  Result<> operator()(float* out) const {
    if (!value_.is_number()) return Mismatch(KindName(value_), "float32");
    double v = value_.get<double>();
    if (std::fabs(v) > std::numeric_limits<float>::max()) return Mismatch(NumberKind(value_), "float32");
    *out = static_cast<float>(v);
    return {};
  }
  Result<> operator()(double* out) const {
    if (!value_.is_number()) return Mismatch(KindName(value_), "float64");
    *out = value_.get<double>();
    return {};
  }
  // A Json target takes the value whatever its type.
  Result<> operator()(Json* out) const {
    *out = value_;
    return {};
  }

 private:
  std::unexpected<Error> Mismatch(std::string_view kind, std::string_view type) const {
    return Errf("json: cannot unmarshal {} into field {}.{} of type {}", kind, record_, key_, type);
  }

  const Json& value_;
  std::string_view record_;
  std::string_view key_;
};

// Writes null as <nil> and arrays as space-separated items in brackets. Objects become
// "map[key:value ...]" in sorted key order, so the text does not depend on the order in the
// document.
void AppendText(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "<nil>"; break;
    case Json::value_t::string: out += value.get_ref<const std::string&>(); break;
    case Json::value_t::number_float: fmt::format_to(std::back_inserter(out), "{}", value.get<double>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Key order, whatever order the document had.
      std::map<std::string_view, const Json*> sorted;
      for (const auto& [k, v] : value.items()) sorted.emplace(k, &v);
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, *v);
      }
      out += ']';
      break;
    }
    default: out += value.dump(); break;  // integers and booleans
  }
}

}  // namespace

// A null object succeeds and leaves every target unchanged. Missing or null members are skipped.
// The first mismatch stops decoding, and members before it stay assigned.
Result<> Decode(const Json& object, std::string_view record, std::span<const Member> members) {
  if (object.is_null()) return {};
  if (!object.is_object())
    return Errf("json: cannot unmarshal {} into value of type {}", KindName(object), record);

  for (const Member& m : members) {
    auto found = object.end();
    // An exact match ends the search at once. Otherwise the first case-insensitive match is kept
    // while the search goes on for an exact one. Example: with keys "NAME" then "name", member
    // "name" takes "name".
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == m.key) {
        found = it;
        break;
      }
      if (found == object.end() && EqualFoldAscii(it.key(), m.key)) found = it;
    }
    if (found == object.end() || found->is_null()) continue;
    // The error names the key as the document spells it, not the member's own key.
    if (auto ok = std::visit(Assign(*found, record, found.key()), m.target); !ok) return ok;
  }
  return {};
}

// Lets callers pass the members as a braced list.
Result<> Decode(const Json& object, std::string_view record, std::initializer_list<Member> members) {
  return Decode(object, record, std::span<const Member>(members.begin(), members.size()));
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // The prefix is removed only when the message starts with "[" and contains "] ". Other
    // messages are kept whole.
    if (auto close = what.find("] "); what.starts_with("[") && close != what.npos)
      what.remove_prefix(close + 2);
    return Errf("json: {}", what);
  }
}

// Returns an empty string only for an empty JSON string, since every other value writes at least
// one character.
std::string ValueText(const Json& value) {
  std::string out;
  AppendText(out, value);
  return out;
}

}  // namespace orveld::expr
