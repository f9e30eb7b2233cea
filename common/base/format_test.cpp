/*
 * Checks Clip against a table of texts: up to kQuoteLimit bytes come back whole, a longer text is
 * cut at the limit and followed by "... (N bytes)" with N its full size, a UTF-8 character
 * straddling the limit is dropped whole, and a byte that is not UTF-8 becomes U+FFFD.
 */
#include "common/base/format.h"

#include <string>

#include <gtest/gtest.h>

namespace orveld {
namespace {

TEST(Clip, ShortTextStaysWholeLongTextIsCut) {
  const std::string limit(kQuoteLimit, 'n');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The suffix gives the size of the whole input, so the straddling case expects kQuoteLimit + 6
  // for (kQuoteLimit - 1) + 3 + 4 bytes.
  auto over = [](std::size_t size) { return fmt::format("... ({} bytes)", size); };
  struct {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"empty", "", ""},
      {"short", "web-nginx default/../x", "web-nginx default/../x"},
      {"at the limit", limit, limit},
      {"one byte over", limit + "x", limit + over(kQuoteLimit + 1)},
      {"one megabyte", std::string(1 << 20, 'n'), limit + over(1 << 20)},
      {"a character across the limit is left out whole", std::string(kQuoteLimit - 1, 'n') + euro + "tail",
       std::string(kQuoteLimit - 1, 'n') + over(kQuoteLimit + 6)},
      {"a character ending at the limit is kept", std::string(kQuoteLimit - 3, 'n') + euro + "tail",
       std::string(kQuoteLimit - 3, 'n') + euro + over(kQuoteLimit + 4)},
      {"a byte that is not UTF-8 is quoted as U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace orveld
