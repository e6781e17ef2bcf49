/*
 * Checks round trips through both conversions, the two units taken by a rune past U+FFFF, and the
 * replacement of a bad byte and a lone surrogate.
 */
#include "internal/runtime/utf16.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(Utf16Test, RoundTripsAndReplacesInvalidInput) {
  const std::string texts[] = {"", "route", "网络", "emoji 😀", "é"};
  for (const auto& t : texts) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(t)), t);
  EXPECT_EQ(Utf8ToUtf16("😀").size(), 2u);
  EXPECT_EQ(Utf8ToUtf16(std::string("a\xff")), std::u16string(u"a\uFFFD"));
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velora
