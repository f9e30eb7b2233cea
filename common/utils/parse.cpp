#include "common/utils/parse.h"

#include <charconv>
#include <exception>

#include "common/base/file.h"
#include "common/base/text.h"
#include "common/utils/path.h"

namespace orveld::utils {
namespace {

// Runs a decoder, turning whatever the libraries throw into an Error.
template <class F>
Result<> Guarded(F&& decode) {
  try {
    return decode();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Error SyntaxError(std::string_view text) {
  return Error(fmt::format("parsing \"{}\": invalid syntax", text));
}

Error RangeError(std::string_view text) {
  return Error(fmt::format("parsing \"{}\": value out of range", text));
}

}  // namespace

Result<> ParseFileWith(const std::string& path, std::string_view kind, const YamlDecoder& yaml,
                       const XmlDecoder& xml) {
  Result<bool> exists = PathExist(path);
  if (!exists) return Err(exists.error());
  if (!*exists) return Errf("{} is not exist", path);
  Result<std::string> data = ReadFile(path, ErrnoCase::kCapital);
  if (!data) return Err(data.error());

  if (kind == "xml" && xml) {
    return Guarded([&]() -> Result<> {
      pugi::xml_document doc;
      pugi::xml_parse_result parsed = doc.load_buffer(data->data(), data->size());
      if (!parsed) {
        return Errf("XML syntax error at offset {}: {}", parsed.offset, parsed.description());
      }
      return xml(doc);
    });
  }
  if (kind == "yaml" && yaml) {
    return Guarded([&]() -> Result<> { return yaml(YAML::Load(*data)); });
  }
  return Errf("this conversion mode of {} is not supported", kind);
}

Result<std::int64_t> XmlInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = Trim(text);
  if (digits.empty()) return 0;
  bool plus = digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits[0] == '-')) return Err(SyntaxError(Trim(text)));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Err(SyntaxError(Trim(text)));
  }
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    return Err(RangeError(Trim(text)));
  }
  return value;
}

Result<std::uint64_t> XmlUnsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = Trim(text);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Err(SyntaxError(digits));
  }
  if (ec == std::errc::result_out_of_range || value > max) return Err(RangeError(digits));
  return value;
}

Result<double> XmlFloat(std::string_view text) {
  std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return 0.0;
  return ParseFloat64(trimmed);
}

Result<bool> XmlBool(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return false;
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Err(SyntaxError(t));
}

}  // namespace orveld::utils
