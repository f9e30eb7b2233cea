// The boolean expression matcher: a condition in a small SQL-like language
// over the named values of a record, parsed once and evaluated many times. A
// parsed Expression is immutable; any number of threads may evaluate it at once.
//
// The language:
//   condition  := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | '(' condition ')' | comparison
//   comparison := operand op operand | operand [NOT] IN '(' operand { ',' operand } ')'
//   op         := '=' | '!=' | '<>' | '<' | '<=' | '>' | '>='
//   operand    := key | number | text
// - A key is [A-Za-z_][A-Za-z0-9_.]* (so "procs.r" and "Fact.Field" are one
//   key, resolved whole by the record) or any characters but '`' between
//   backquotes, for names such as `aqu-sz`. AND, OR, NOT and IN are keywords
//   in any letter case; a key spelled like one needs backquotes.
// - A number is an optional '-', digits, an optional fraction and exponent
//   (-1, 2.5, 1e3). A text is quoted with ' or ", the quote doubled inside.
// - Numbers compare as numbers and texts byte by byte. A text that reads
//   whole as a finite number compares with a number as that number. Any
//   other pairing (a text that is no number, a boolean, a list, null) is an
//   evaluation error, and so is a key the record does not hold.
// - AND and OR read their operands left to right and stop at the first that
//   decides the result, so the error of an operand never read is not seen.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace orveld::expr {

/// A record's value as the matcher sees it.
struct Value {
  enum class Kind { kNumber, kText, kOther };
  Kind kind = Kind::kOther;
  double number = 0;
  /// The text of a kText value; for kOther the name of its kind ("bool").
  std::string text;

  static Value Number(double n) { return {Kind::kNumber, n, {}}; }
  static Value Text(std::string t) { return {Kind::kText, 0, std::move(t)}; }
  static Value Other(std::string kind) { return {Kind::kOther, 0, std::move(kind)}; }
};

/// Where the keys of an expression get their values. Implementations decide
/// what a key names, a dotted one included. Lookup is called during
/// Evaluate, on its thread, for every key occurrence that is read.
class Record {
 public:
  virtual ~Record();
  /// The value of `key`, or nullopt when the record holds none.
  virtual std::optional<Value> Lookup(std::string_view key) const = 0;
};

/// A JSON value of a JSON object's top-level key: numbers, texts, and other
/// kinds by name ("bool", "null", "array", "object").
template <class JsonT>
Value FromJson(const JsonT& v) {
  if (v.is_number()) return Value::Number(v.template get<double>());
  if (v.is_string()) return Value::Text(v.template get<std::string>());
  return Value::Other(v.is_boolean() ? "bool" : v.is_null() ? "null" : v.is_array() ? "array" : "object");
}

/// The top-level keys of a JSON object (nlohmann::json or ordered_json); the
/// object must outlive the record. A value that is not an object holds no key.
template <class JsonT>
class JsonRecord final : public Record {
 public:
  explicit JsonRecord(const JsonT& object) : object_(object) {}
  std::optional<Value> Lookup(std::string_view key) const override {
    if (!object_.is_object()) return std::nullopt;
    auto it = object_.find(key);
    if (it == object_.end()) return std::nullopt;
    return FromJson(*it);
  }

 private:
  const JsonT& object_;
};

/// Keys with text values; the map must outlive the record.
class MapRecord final : public Record {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  explicit MapRecord(const Map& map) : map_(map) {}
  std::optional<Value> Lookup(std::string_view key) const override;

 private:
  const Map& map_;
};

/// One parsed condition. Copies share the parsed form.
class Expression {
 public:
  /// Fails with "syntax error at <position>: <what>" (position counted from
  /// 1), on empty text, and when parentheses and NOT nest deeper than 100.
  static Result<Expression> Parse(std::string_view text);

  /// true or false for `record`, or the first evaluation error met.
  Result<bool> Evaluate(const Record& record) const;

  /// The text it was parsed from.
  const std::string& text() const;

  struct Program;

 private:
  explicit Expression(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace orveld::expr
