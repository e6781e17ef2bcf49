/*
 * Checks RetryAfterWait against a fixed current time, so the date rows have exact answers.
 */
#include <gtest/gtest.h>

#include "ternwick/controlapi/client.h"

namespace velora::ternwick::controlapi {
namespace {

TEST(ControlRetryAfter, NumbersAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  // Above 300 a number gives 0 while a date is cut to 300. "-5" is not all digits, so it is tried
  // as a date and fails.
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"120", 120},
      {"300", 300},
      {"301", 0},
      {"0", 0},
      {"-5", 0},
      {"", 0},
      {"soon", 0},
      {"99999999999999999999", 0},
      {"Sun, 06 Nov 1994 08:59:37 GMT", 300},  // ten minutes ahead
      {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
      {"Sun Nov  6 08:51:37 1994", 120},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},  // past
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterWait(c.value, now).count(), c.want) << c.value;
}

}  // namespace
}  // namespace velora::ternwick::controlapi
