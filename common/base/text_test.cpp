/*
 * Table-driven checks of the shared text helpers: ASCII case, trimming, splitting and joining,
 * white-space fields, percent-decoding, UTF-8 repair and clipping. Each row names its input, so a
 * failing row shows which one broke.
 */
#include "common/base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orveld {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Bytes of other characters (here UTF-8 "É") and non-letters pass through.
  EXPECT_EQ(AsciiLower("GeT /V1-Optimizer \xC3\x89"), "get /v1-optimizer \xC3\x89");
  // '@', '[', '`' and '{' sit just outside the two letter ranges, so they test both ends of the
  // range checks.
  EXPECT_EQ(AsciiUpper("ok warning_@[`{ \xC3\xA9"), "OK WARNING_@[`{ \xC3\xA9");
  struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Training", "training", true}, {"COLLECTOR", "collector", true}, {"", "", true},
      {"train", "training", false},   {"@", "`", false},  // differ by 0x20 but are not letters
      {"[", "{", false},              {"\xC3\x89", "\xC3\xA9", false},
  };
  // A size mismatch such as "train" against "training" returns false before any byte is compared.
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
  // With chars " " only spaces go, so the tabs inside stay. A text made only of cut characters
  // comes back empty, because find_first_not_of finds nothing.
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.chars), c.want) << "[" << c.text << "]";
  for (char c : std::string_view(" \t\n\r\v\f")) EXPECT_TRUE(IsSpace(c)) << int(c);
  // '\b' and 0x0e lie just below '\t' and just above '\r', the ends of the white-space range; 0xa0
  // is a high byte that IsSpace rejects.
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
    // Join of the pieces rebuilds the text, empty pieces at the ends included; "" splits into one
    // empty piece, which joins back to "".
    EXPECT_EQ(Join(c.pieces, ","), c.text);
  }
  EXPECT_EQ(Join(std::vector<std::string_view>{"a", "b", "c"}, " -> "), "a -> b -> c");
  EXPECT_EQ(Join(V{}, ","), "");
}

TEST(Fields, RunsOfWhiteSpaceSeparate) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("  8  0 sda 1\t2\n"), (V{"8", "0", "sda", "1", "2"}));
  // Blank text yields no fields: the first NextField returns an empty field, which ends the loop
  // in Fields.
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
  // "%%41" keeps the first '%' because '%' is no hex digit, then decodes "%41". "%4" is kept
  // because two characters must follow the '%'.
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
}

TEST(ValidUtf8, EveryByteOutsideAWellFormedSequenceBecomesU_FFFD) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"ASCII", "web-nginx", "web-nginx"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a lone continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"a lead byte without its continuation", "k\xC3", "k" + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each byte that starts no well-formed sequence becomes one U+FFFD, and decoding resumes at the
  // next byte, so "\xE0\x80\xAF" gives three replacements, not one.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.want) << c.what;
}

TEST(OutsideText, RepairedAndCutAtTheLimitWithTheSizeSaid) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string euro = "\xE2\x82\xAC";
  struct {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string outside, clipped;
  } cases[] = {
      {"short text whole", "name", 8, "name", "name"},
      {"at the limit", "12345678", 8, "12345678", "12345678"},
      {"over the limit", "123456789", 8, "12345678... (9 bytes)", "12345678... (9 bytes)"},
      {"a character across the limit is left out whole", "1234567" + euro, 8, "1234567... (10 bytes)",
       "1234567... (10 bytes)"},
      {"repair may push a text over the limit", "123456\xFF", 8, "123456... (7 bytes)", "123456\xFF"},
      {"an invalid byte inside the kept part", "\xFF" "234567890", 8, fffd + "23456... (10 bytes)",
       "\xFF" "2345678... (10 bytes)"},
  };
  // With the euro sign at bytes 7 to 9, the cut at 8 lands on a continuation byte and backs off to
  // 7. For "123456\xFF", ClipText keeps all 7 bytes, but the repair makes 9, so OutsideText drops
  // the replacement whole and reports the 7 original bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(OutsideText(c.text, c.limit), c.outside) << c.what;
    EXPECT_EQ(ClipText(c.text, c.limit), c.clipped) << c.what;
  }
  // A megabyte of bytes that are not UTF-8 comes out bounded and valid.
  const std::string huge(1 << 20, '\xFF');
  // Only limit+4 bytes are repaired, each into a 3-byte replacement; the cut at 65536 backs off to
  // 65535, a whole number of them, and the suffix names all 1048576 bytes.
  const std::string out = OutsideText(huge);
  EXPECT_LE(out.size(), kOutsideTextLimit + 32);
  EXPECT_EQ(out, ValidUtf8(out));
  EXPECT_TRUE(out.ends_with("... (1048576 bytes)")) << out.substr(out.size() - 40);
}

}  // namespace
}  // namespace orveld
