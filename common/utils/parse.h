// Reading an XML or YAML file into a record, with strict scalar conversions
// for the decoders. Stateless; callable from any thread.
//
// A record type takes part by offering, found by argument-dependent lookup,
//   Result<> DecodeYaml(const YAML::Node& doc, T& record);   // for "yaml"
//   Result<> DecodeXml(const pugi::xml_document& doc, T& record);  // for "xml"
// A decoder ignores keys it does not know; exceptions it lets out of the YAML
// or XML library become the decoding error.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <pugixml.hpp>
#include <yaml-cpp/yaml.h>

#include "common/base/error.h"
#include "common/utils/utils.h"

namespace orveld::utils {

using YamlDecoder = std::function<Result<>(const YAML::Node&)>;
using XmlDecoder = std::function<Result<>(const pugi::xml_document&)>;

/// Checks the path (PathExist; "%s is not exist" when missing), reads the
/// whole file and hands it to the decoder of `kind` ("xml" or "yaml", letter
/// case counts); any other kind: "this conversion mode of %s is not
/// supported". An empty decoder makes its kind unsupported as well.
Result<> ParseFileWith(const std::string& path, std::string_view kind, const YamlDecoder& yaml,
                       const XmlDecoder& xml);

template <class T>
Result<> ParseFile(const std::string& path, std::string_view kind, T& record) {
  YamlDecoder yaml;
  XmlDecoder xml;
  if constexpr (requires(const YAML::Node& n) {
                  { DecodeYaml(n, record) } -> std::same_as<Result<>>;
                }) {
    yaml = [&record](const YAML::Node& n) { return DecodeYaml(n, record); };
  }
  if constexpr (requires(const pugi::xml_document& d) {
                  { DecodeXml(d, record) } -> std::same_as<Result<>>;
                }) {
    xml = [&record](const pugi::xml_document& d) { return DecodeXml(d, record); };
  }
  return ParseFileWith(path, kind, yaml, xml);
}

// Strict conversions of XML text: white space around the text is ignored, an
// empty text is the zero value, and anything else must be exactly a number
// (decimal, within the type's range) or a boolean (1 t T TRUE true True and
// 0 f F FALSE false False).
Result<std::int64_t> XmlInteger(std::string_view text, std::int64_t min, std::int64_t max);
Result<std::uint64_t> XmlUnsigned(std::string_view text, std::uint64_t max);
Result<double> XmlFloat(std::string_view text);
Result<bool> XmlBool(std::string_view text);

/// Converts XML text into `out` (bool, an integer or a floating-point type,
/// or std::string taken as it is); `out` is unchanged on error.
template <class T>
Result<> XmlValue(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = XmlBool(text);
    if (!v) return Err(v.error());
    out = *v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = XmlInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return Err(v.error());
    out = static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = XmlUnsigned(text, std::numeric_limits<T>::max());
    if (!v) return Err(v.error());
    out = static_cast<T>(*v);
  } else {
    static_assert(std::is_floating_point_v<T>, "unsupported XML value type");
    auto v = XmlFloat(text);
    if (!v) return Err(v.error());
    if constexpr (std::is_same_v<T, float>) {
      if (std::isfinite(*v) && std::fabs(*v) > std::numeric_limits<float>::max()) {
        return Errf("parsing \"{}\": value out of range", text);
      }
    }
    out = static_cast<T>(*v);
  }
  return {};
}

/// Decodes the value under `key` of a YAML map into `out`; an absent or null
/// value leaves `out` unchanged. A value of the wrong kind fails with the
/// library's conversion text.
template <class T>
Result<> YamlField(const YAML::Node& map, const std::string& key, T& out) {
  try {
    const YAML::Node value = map[key];
    if (!value.IsDefined() || value.IsNull()) return {};
    out = value.as<T>();
    return {};
  } catch (const YAML::Exception& e) {
    return Err(e.what());
  }
}

}  // namespace orveld::utils
