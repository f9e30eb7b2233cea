/*
 * Runs ScanNumber and ToNumber over tables of texts for signed, unsigned, hexadecimal and
 * floating-point types, checking the fault of each text, the value on success, and that `out`
 * keeps its old value on a fault; a second test checks the messages ParseNumber builds.
 */
#include "common/base/number.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orveld {
namespace {

constexpr NumberFault kOk = NumberFault::kNone;
constexpr NumberFault kSyntax = NumberFault::kSyntax;
constexpr NumberFault kRange = NumberFault::kRange;

template <class T>
struct Case {
  std::string_view text;
  NumberFault fault;
  T value{};
};

// Every case, for one type: the fault, the value on success, and `out`
// untouched on a fault.
template <class T>
void Check(const Case<T>* cases, std::size_t n, int base = 10) {
  for (std::size_t i = 0; i < n; ++i) {
    const Case<T>& c = cases[i];
    // 42 is a sentinel that every faulting case must leave as it is, so a partly written `out`
    // would show.
    T out = T{42};
    EXPECT_EQ(ScanNumber(c.text, out, base), c.fault) << "[" << c.text << "]";
    if (c.fault == kOk) {
      EXPECT_EQ(out, c.value) << "[" << c.text << "]";
      // The optional form must agree with ScanNumber on every case, success and fault alike.
      EXPECT_EQ(ToNumber<T>(c.text, base), c.value) << "[" << c.text << "]";
    } else {
      EXPECT_EQ(out, T{42}) << "[" << c.text << "]";
      EXPECT_FALSE(ToNumber<T>(c.text, base)) << "[" << c.text << "]";
    }
  }
}

TEST(Numbers, OneRuleForEveryType) {
  // Signed: one optional sign; the whole text and nothing else.
  const Case<std::int64_t> int64s[] = {
      {"12", kOk, 12},
      {"+7", kOk, 7},
      {"-0", kOk, 0},
      {"007", kOk, 7},
      {"9223372036854775807", kOk, INT64_MAX},
      {"-9223372036854775808", kOk, INT64_MIN},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"+99999999999999999999", kRange},
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-1", kSyntax},
      {"-+1", kSyntax},
      {"++1", kSyntax},
      {"--1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1\n", kSyntax},
      {std::string_view("1\0", 2), kSyntax},
      {"1.0", kSyntax},
      {"1e3", kSyntax},
      {"0x10", kSyntax},
      {"99999999999999999999x", kSyntax},
  };
  // "99999999999999999999x" is kSyntax, not kRange: ScanNumber checks that the whole text was read
  // before it looks at the range error.
  Check(int64s, std::size(int64s));

  // "+2147483648" is kRange for int: the '+' is stripped first, then the digits overflow 32 bits.
  const Case<int> ints[] = {
      {"2147483647", kOk, 2147483647}, {"-2147483648", kOk, INT32_MIN}, {"2147483648", kRange}, {"+2147483648", kRange},
  };
  Check(ints, std::size(ints));

  // Unsigned: digits only, no sign of either kind.
  const Case<std::uint64_t> uint64s[] = {
      {"0", kOk, 0},   {"18446744073709551615", kOk, UINT64_MAX}, {"18446744073709551616", kRange},
      {"+1", kSyntax}, {"-1", kSyntax},                           {"-0", kSyntax},
      {"", kSyntax},   {"1x", kSyntax},
  };
  // "-0" fails for unsigned because no sign is stripped and from_chars takes no '-' for unsigned
  // types.
  Check(uint64s, std::size(uint64s));

  // Hexadecimal, as cpu masks are written: no "0x".
  const Case<std::uint64_t> hex[] = {
      {"ff", kOk, 255}, {"FFFFFFFFFFFFFFFF", kOk, UINT64_MAX}, {"10000000000000000", kRange},
      {"0xff", kSyntax}, {"fg", kSyntax},
  };
  // In base 16, "0xff" is read only up to its "0", so the text is not used up whole and the fault
  // is kSyntax.
  Check(hex, std::size(hex), 16);

  const double inf = std::numeric_limits<double>::infinity();
  const Case<double> doubles[] = {
      {"1.5", kOk, 1.5}, {"+1.5", kOk, 1.5},   {"-1.5", kOk, -1.5}, {"2e3", kOk, 2000}, {".5", kOk, 0.5},
      {"5.", kOk, 5},    {"inf", kOk, inf},    {"-inf", kOk, -inf}, {"1e400", kRange},  {"", kSyntax},
      {"+", kSyntax},    {"+-1", kSyntax},     {"--1", kSyntax},    {" 1", kSyntax},    {"1 ", kSyntax},
      {"1,5", kSyntax},  {"1e", kSyntax},      {"0x1p3", kSyntax},  {"one", kSyntax},
  };
  Check(doubles, std::size(doubles));
  // NaN compares unequal to itself, so it cannot sit in the table and is checked with isnan
  // instead.
  EXPECT_TRUE(std::isnan(ToNumber<double>("nan").value_or(0)));
}

// ParseNumber quotes the text exactly as given, trailing blank included, and names the fault it
// hit.
TEST(Numbers, ParseNumberNamesTheFaultAndTheText) {
  EXPECT_EQ(ParseNumber<std::int64_t>("-12"), -12);
  EXPECT_EQ(ParseNumber<std::int64_t>("1 ").error().message(), "parsing \"1 \": invalid syntax");
  EXPECT_EQ(ParseNumber<std::int32_t>("2147483648").error().message(),
            "parsing \"2147483648\": value out of range");
  EXPECT_EQ(ParseNumber<double>("x").error().message(), "parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace orveld
