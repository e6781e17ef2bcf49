/*
 * Compares the output of Sprintf, Errorf and GoQuote with literal text. A table covers ordinary
 * directives; the tests after it cover markings for faulty calls, errors as arguments, special
 * floats, very large precisions and quoting. Most checks compare whole strings, so a change in
 * padding, sign or digit count fails.
 */
#include "internal/runtime/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velora {
namespace {

// Expected texts are what Go's fmt.Sprintf prints for the same call.
TEST(FormatTest, VerbsFlagsAndWidths) {
  struct Case {
    std::string got;
    std::string want;
  };
  // "%.0f" of 2.5 gives 2 because an exact tie rounds to even. "%-4s" adds two spaces to two
  // Chinese characters, as width counts code points. The lowest int64_t is written as a
  // subtraction because its digits without the sign do not fit the type.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s=%d", "mtu", 1400), "mtu=1400"},
      {Sprintf("%v|%v|%v", true, -3, 2.5), "true|-3|2.5"},
      {Sprintf("[%-5s] [%-5s]", "INFO", "NET"), "[INFO ] [NET  ]"},
      {Sprintf("[%-5s]", "SYSTEM"), "[SYSTEM]"},
      {Sprintf("%5s|%-3d|%03d", "ab", 7, 7), "   ab|7  |007"},
      {Sprintf("%08x", 0xbeefu), "0000beef"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o %b", 8, 5), "10 101"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%.2f %.0f %f", 3.14159, 2.5, 1.0), "3.14 2 1.000000"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%g %g %g", 100000.0, 1000000.0, 0.0001), "100000 1e+06 0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.3g", 3.14159), "3.14"},
      {Sprintf("%6.2f|%-8.3f|", 3.14159, 2.0), "  3.14|2.000   |"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "路由"), "\"路由\""},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x", std::vector<uint8_t>{0xde, 0xad}), "dead"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%c", 0x4e2d), "中"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%-4s|", "中文"), "中文  |"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, MarksBadMissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d", true), "%!d(bool=true)");
  EXPECT_EQ(Sprintf("%f", 3), "%!f(int=3)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%s"), "%!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
  // The space is read as a flag and the "o" as the verb, which leaves "ff" as plain text.
  EXPECT_EQ(Sprintf("50% off"), "50%!o(MISSING)ff");
  EXPECT_EQ(Sprintf("%d", nullptr), "%!d(<nil>)");
}

TEST(FormatTest, ErrorsPrintTheirTextAndErrorfWrapsWithW) {
  const Error root = Error::New("connection refused");
  EXPECT_EQ(Sprintf("dial: %v", root), "dial: connection refused");
  EXPECT_EQ(Sprintf("%s", Error()), "<nil>");

  Error wrapped = Errorf("connect %s: %w", "vpn.example", root);
  EXPECT_EQ(wrapped.message(), "connect vpn.example: connection refused");
  EXPECT_TRUE(wrapped.Is(root));

  // With %v the message is the same but no cause is recorded, so Is finds nothing.
  Error not_wrapped = Errorf("connect: %v", root);
  EXPECT_EQ(not_wrapped.message(), "connect: connection refused");
  EXPECT_FALSE(not_wrapped.Is(root));

  EXPECT_EQ(Errorf("%w", 5).message(), "%!w(int=5)");
}

TEST(FormatTest, SpecialFloats) {
  EXPECT_EQ(Sprintf("%v %v", 1.0 / 0.0, -1.0 / 0.0), "+Inf -Inf");
  EXPECT_EQ(Sprintf("%v", 0.0 / 0.0), "NaN");
  // The value rounds to zero, but its sign was taken before rounding.
  EXPECT_EQ(Sprintf("%.1f", -0.04), "-0.0");
}

TEST(FormatTest, HugePrecisionDoesNotOverflow) {
  // 602 is the digit 1, the point and 600 decimals.
  EXPECT_EQ(Sprintf("%.600f", 1.0).size(), 602u);
  // The v verb drops trailing zeros, so the large precision adds nothing.
  EXPECT_EQ(Sprintf("%.511111v", 2.5), "2.5");
  EXPECT_EQ(Sprintf("%.815504x", 255).size(), 815504u);  // zero padding stays linear
  EXPECT_EQ(Sprintf("%.5d", -42), "-00042");
}

TEST(FormatTest, GoQuoteEscapesInvalidUtf8) {
  // The literal is split because the hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(GoQuote(std::string("\xff" "a")), "\"\\xffa\"");
  EXPECT_EQ(GoQuote("tab\there"), "\"tab\\there\"");
}

}  // namespace
}  // namespace velora
