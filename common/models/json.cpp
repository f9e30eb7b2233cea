#include "common/models/json.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/number.h"

namespace orveld::models {
namespace {

// Integral values below this magnitude are written as plain integers.
constexpr double kIntegralLimit = 1e15;

[[noreturn]] void Unsupported(double value) {
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  throw std::domain_error(fmt::format("json: unsupported value: {}", text));
}

}  // namespace

Json Float32Json(float value) {
  if (!std::isfinite(value)) Unsupported(value);
  if (value == std::trunc(value) && std::fabs(value) < kIntegralLimit)
    return static_cast<std::int64_t>(value);
  // The shortest text at single precision, read back as a double, is written
  // again in that same shortest form.
  return ToNumber<double>(fmt::format("{}", value)).value_or(value);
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
  auto doc = expr::Parse(text);
  if (!doc) return Err(std::move(doc.error()));
  return expr::Decode(*doc, record, members);
}

}  // namespace orveld::models
