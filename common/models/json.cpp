#include "common/models/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/text.h"

namespace orveld::models {
namespace {

// Integral values below this magnitude are written as plain integers.
constexpr double kIntegralLimit = 1e15;

[[noreturn]] void Unsupported(double value) {
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  throw std::domain_error(fmt::format("json: unsupported value: {}", text));
}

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

}  // namespace

Json Float32Json(float value) {
  if (!std::isfinite(value)) Unsupported(value);
  if (value == std::trunc(value) && std::fabs(value) < kIntegralLimit)
    return static_cast<std::int64_t>(value);
  // The shortest text at single precision, read back as a double, is written
  // again in that same shortest form.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

Json Float64Json(double value) {
  if (!std::isfinite(value)) Unsupported(value);
  if (value == std::trunc(value) && std::fabs(value) < kIntegralLimit)
    return static_cast<std::int64_t>(value);
  return value;
}

Json ListJson(const std::vector<float>& items) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (float v : items) list.push_back(Float32Json(v));
  return list;
}

Result<> DecodeObject(std::string_view text, std::string_view record,
                      std::initializer_list<JsonMember> members) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[") && close != what.npos)
      what.remove_prefix(close + 2);
    return Errf("json: {}", what);
  }
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Errf("json: cannot unmarshal {} into value of type {}", KindName(doc), record);

  for (const auto& [key, value] : doc.items()) {
    const JsonMember* match = nullptr;
    for (const auto& m : members) {
      if (m.key == key) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& m : members) {
        if (EqualFoldAscii(m.key, key)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr || value.is_null()) continue;
    if (auto ok = std::visit(Assign(value, record, key), match->target); !ok) return ok;
  }
  return {};
}

}  // namespace orveld::models
