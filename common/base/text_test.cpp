#include "common/base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orveld {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Bytes of other characters (here UTF-8 "É") and non-letters pass through.
  EXPECT_EQ(AsciiLower("GeT /V1-Optimizer \xC3\x89"), "get /v1-optimizer \xC3\x89");
  EXPECT_EQ(AsciiUpper("ok warning_@[`{ \xC3\xA9"), "OK WARNING_@[`{ \xC3\xA9");
  struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Training", "training", true}, {"COLLECTOR", "collector", true}, {"", "", true},
      {"train", "training", false},   {"@", "`", false},  // differ by 0x20 but are not letters
      {"[", "{", false},              {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Trim, CutsTheGivenCharactersAtBothEnds) {
  struct {
    std::string_view text, chars, want;
  } cases[] = {
      {" \t\n\r\v\fa b\f\v\r\n\t ", kSpace, "a b"},
      {"   ", kSpace, ""},
      {"", kSpace, ""},
      {" \tname\t ", " ", "\tname\t"},
      {"//x//", "/", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.chars), c.want) << "[" << c.text << "]";
  for (char c : std::string_view(" \t\n\r\v\f")) EXPECT_TRUE(IsSpace(c)) << int(c);
  for (char c : std::string_view("a\b\x0e\x1f\xa0")) EXPECT_FALSE(IsSpace(c)) << int(c);
}

TEST(SplitJoin, PiecesRoundTrip) {
  using V = std::vector<std::string>;
  struct {
    std::string_view text;
    V pieces;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, ','), c.pieces) << c.text;
    EXPECT_EQ(Join(c.pieces, ","), c.text);
  }
  EXPECT_EQ(Join(std::vector<std::string_view>{"a", "b", "c"}, " -> "), "a -> b -> c");
  EXPECT_EQ(Join(V{}, ","), "");
}

TEST(Fields, RunsOfWhiteSpaceSeparate) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  8  0 sda 1\t2\n"), (V{"8", "0", "sda", "1", "2"}));
  EXPECT_EQ(Fields(" \t\n"), V{});
  EXPECT_EQ(Fields("one"), V{"one"});
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct {
    std::string_view text, want;
  } cases[] = {
      {"%5B::1%5D:44184", "[::1]:44184"},
      {"%5b%5d", "[]"},
      {"a%3D%0Ab", "a=\nb"},
      {"%41", "A"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz%4g", "%zz%4g"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%00x", std::string_view("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orveld
