/*
 * Table-driven tests of Decode, Parse and ValueText from decode.h. Each Decode case runs one JSON
 * text through a small record whose fields start at a marker value. The output then shows which
 * fields a key filled and which it left alone, or the exact error text when a type does not fit.
 * The Parse and ValueText cases pin the error prefix and the log-line form of generic values.
 */
#include "common/expr/decode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orveld::expr {
namespace {

using ::testing::StartsWith;

// The "-" starting values mark fields that no key filled; a decoded empty string would instead
// show as nothing between the bars.
struct Event {
  std::string OverHead = "-";
  std::string Object = "-";
  std::string Symbol = "-";
};

// The fields as "OverHead|Object|Symbol", or "error: <text>".
std::string DecodeEvent(const Json& element) {
  Event e;
  // The members name the fields with a capital first letter, so lowercase or oddly cased keys in
  // the cases reach them only through the case-insensitive match.
  auto ok = Decode(element, "Event", {{"OverHead", &e.OverHead}, {"Object", &e.Object}, {"Symbol", &e.Symbol}});
  // On failure the fields may be partly filled, so only the error text is returned.
  if (!ok) return "error: " + ok.error().message();
  return e.OverHead + "|" + e.Object + "|" + e.Symbol;
}

TEST(Decode, FieldsTakeTheirKeyExactlyOrWithoutRegardToCase) {
  struct Case {
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"overhead":"12.5%","object":"libfoo.so.1","symbol":"memcpy"})", "12.5%|libfoo.so.1|memcpy"},
      {R"({"OVERHEAD":"1%","Object":"a","sYmBoL":"s"})", "1%|a|s"},
      // The exact key wins over one that differs in case, wherever it stands.
      {R"({"object":"folded","Object":"exact"})", "-|exact|-"},
      {R"({"Object":"exact","object":"folded"})", "-|exact|-"},
      // The first of several folded keys.
      {R"({"OBJECT":"first","object":"second"})", "-|first|-"},
      // Unknown keys are ignored; null and missing keys leave the field.
      {R"({"symbol":null,"pid":7,"extra":{"x":[1]}})", "-|-|-"},
      {"null", "-|-|-"},
      {"{}", "-|-|-"},
      // No number, bool or list becomes text.
      {R"({"overhead":1.5,"object":"x"})", "error: json: cannot unmarshal number into field Event.overhead of type string"},
      {R"({"object":true})", "error: json: cannot unmarshal bool into field Event.object of type string"},
      {R"({"Symbol":["a"]})", "error: json: cannot unmarshal array into field Event.Symbol of type string"},
      {"[1]", "error: json: cannot unmarshal array into value of type Event"},
      {"7", "error: json: cannot unmarshal number into value of type Event"},
      {R"("text")", "error: json: cannot unmarshal string into value of type Event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Json::parse throws on bad text, so every case here must be valid JSON, and the expectations
    // hold only Decode's own errors.
    EXPECT_EQ(DecodeEvent(Json::parse(c.json)), c.want);
  }
}

TEST(Decode, NumberFieldsTakeNumbersOnly) {
  struct Case {
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"util":12.25,"count":3})", "12.25 3"},
      {R"({"UTIL":7})", "7 -1"},
      {R"({"util":"12"})", "error: json: cannot unmarshal string into field Metrics.util of type float64"},
      {R"({"count":1.5})", "error: json: cannot unmarshal number 1.5 into field Metrics.count of type int64"},
      {R"({"count":true})", "error: json: cannot unmarshal bool into field Metrics.count of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A start value of -1 shows which field a case left untouched, as in the "UTIL" case, where
    // count stays -1; fmt prints a whole double such as 7.0 as 7.
    double util = -1;
    std::int64_t count = -1;
    auto ok = Decode(Json::parse(c.json), "Metrics", {{"util", &util}, {"count", &count}});
    const std::string got = ok ? fmt::format("{} {}", util, count) : "error: " + ok.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decode, ParseReportsWhereTheTextStopsBeingJson) {
  // Dumping the parsed value gives back the same compact text, so the object's key order survives
  // Parse.
  EXPECT_EQ(Parse(R"({"a":[1,2]})")->dump(), R"({"a":[1,2]})");
  // Empty text, plain text, a valid value followed by more text, and a value cut short must all
  // fail. Only the "json: parse error" start is checked, since the rest of the message carries the
  // parser's reason and position.
  for (const char* bad : {"", "Internal Server Error", R"({"a":1} trailing)", R"({"a":)"}) {
    SCOPED_TRACE(bad);
    auto r = Parse(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("json: parse error"));
  }
}

TEST(Decode, ValueTextShowsGenericValues) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Object keys come out sorted whatever their input order, nested maps included; null inside a
  // list shows as <nil>, and text has no quotes.
  const std::vector<Case> cases = {
      {R"({"symbol":"f","overhead":1.5,"object":"libfoo.so.1"})", "map[object:libfoo.so.1 overhead:1.5 symbol:f]"},
      {R"({"b":[1,"x",null],"a":{"y":true,"x":-3}})", "map[a:map[x:-3 y:true] b:[1 x <nil>]]"},
      {"{}", "map[]"},
      {"[]", "[]"},
      {"null", "<nil>"},
      {"false", "false"},
      {R"("plain text")", "plain text"},
      {"12", "12"},
      {"0.25", "0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ValueText(Json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace orveld::expr
