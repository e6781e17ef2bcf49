/*
 * Pins the span parser down from both sides: a table of spellings with their exact nanosecond
 * counts, then texts that must come back as errors, two of them with their exact message.
 */
#include "internal/runtime/go_duration.h"

#include <gtest/gtest.h>

#include <string>

namespace velora {
namespace {

using std::chrono::nanoseconds;

TEST(GoDuration, ParsesTheConsoleSpellings) {
  struct Case {
    std::string text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"90s", 90'000'000'000},
      {"15m", 900'000'000'000},
      {"2h", 7'200'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {"7ns", 7},
      {"-2m", -120'000'000'000},
      {"+3s", 3'000'000'000},
      {"0s", 0},
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = ParseGoDuration(c.text);
    // Must be an ASSERT: reading got-> from a failed result would trip the assert inside
    // Result::value().
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.nanos) << c.text;
  }
}

TEST(GoDuration, RefusesMalformedAndOversizedSpans) {
  // The entry ending in .854775808s is one nanosecond past the int64 maximum that the table above
  // still accepts, so the two together fix the overflow boundary. "1h-5m" shows that a sign may
  // stand only at the front.
  for (std::string text : {"", "-", "5", "s", "5x", "5 s", "1.2.3s", ".s", "5sm", "3000000h",
                           "2562047h47m16.854775808s", "99999999999999999999s", "1h-5m"}) {
    Result<nanoseconds> got = ParseGoDuration(text);
    EXPECT_FALSE(got.ok()) << '"' << text << '"';
  }
  EXPECT_EQ(ParseGoDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseGoDuration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
}

}  // namespace
}  // namespace velora
