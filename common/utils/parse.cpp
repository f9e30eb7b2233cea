/*
 * Reads one file and hands the parsed document to a YAML or XML decoder, and converts XML text
 * strictly into numbers and booleans. ParseFileWith checks the path and reads the file whole. It
 * then parses inside Guarded, so library parse errors and anything a decoder throws come back as
 * an Error. The XML converters share XmlNumber's rules: trimmed text, empty text as zero, and a
 * range check.
 */
#include "common/utils/parse.h"

#include <exception>
#include <limits>

#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"
#include "common/utils/path.h"

namespace orveld::utils {
namespace {

// Runs a decoder, turning whatever the libraries throw into an Error.
template <class F>
Result<> Guarded(F&& decode) {
  // Catching std::exception covers yaml-cpp's exceptions as well as anything a decoder callback
  // lets out.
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
  // PathExist also fails for a non-directory over kMaxFileSize, so an oversized file is refused
  // before it is read.
  Result<bool> exists = PathExist(path);
  if (!exists) return Err(exists.error());
  if (!*exists) return Errf("{} is not exist", path);
  Result<std::string> data = ReadFile(path, ErrnoCase::kCapital);
  if (!data) return Err(data.error());

  // An empty decoder skips its branch and ends in the unsupported message below.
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

namespace {

// The number in the trimmed `text` within [min, max]; an empty text is 0.
template <class T>
Result<T> XmlNumber(std::string_view text, T min, T max) {
  const std::string_view digits = Trim(text);
  if (digits.empty()) return T{};
  Result<T> value = ParseNumber<T>(digits);
  // Only a parsed value is range-checked; a ParseNumber error passes through unchanged. For an
  // int8 target, "128" parses as 128, which is above 127, and fails quoting the trimmed text.
  if (value && (*value < min || *value > max)) return Err(RangeError(digits));
  return value;
}

}  // namespace

Result<std::int64_t> XmlInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  return XmlNumber(text, min, max);
}

Result<std::uint64_t> XmlUnsigned(std::string_view text, std::uint64_t max) {
  return XmlNumber(text, std::uint64_t{0}, max);
}

Result<double> XmlFloat(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return XmlNumber(text, -kInf, kInf);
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
