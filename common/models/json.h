// JSON helpers of the REST bodies: numbers written at their member's width,
// never-filled lists written as null, and reply decoding that matches member
// names without regard to case. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"
#include "common/expr/decode.h"

namespace orveld::models {

using Json = nlohmann::ordered_json;

/// A number in the shortest decimal form that reads back to the same value
/// at single (Float32Json) or double (Float64Json) precision; integral values
/// are written without a fraction. NaN and infinities cannot be encoded: they
/// throw std::domain_error("json: unsupported value: NaN"), which the REST
/// client turns into its encoding failure.
Json Float32Json(float value);
Json Float64Json(double value);

/// A value converted in place (never through the converting constructor, which
/// leaks when a nested to_json throws).
template <class T>
Json ToJson(const T& value) {
  Json json;
  nlohmann::adl_serializer<T>::to_json(json, value);
  return json;
}

/// An empty list is a list that was never filled: it is written as null.
template <class T>
Json ListJson(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}
Json ListJson(const std::vector<float>& items);

/// Where one reply member goes (the map-to-record decoder's own types).
using JsonTarget = expr::Target;
using JsonMember = expr::Member;

/// Decodes a JSON object into members: a key matches its member exactly or,
/// failing that, without regard to ASCII case; unknown keys are ignored,
/// null and missing keys leave the member as it was. Text that is not JSON,
/// a top-level value other than an object or null, and a value of the wrong
/// type for its member fail with an error naming `record` and the key.
Result<> DecodeObject(std::string_view text, std::string_view record,
                      std::initializer_list<JsonMember> members);

}  // namespace orveld::models
