/*
 * Turns a Retry-After value into a number of seconds to wait. RetryAfterWait takes an all-digit
 * value as a count and hands anything else to HttpDateSeconds, whose result is compared with the
 * given time. Unusable values and past dates both give 0, so a caller cannot tell them apart.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "ternwick/controlapi/civil_time.h"
#include "ternwick/controlapi/client.h"

namespace velora::ternwick::controlapi {
namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case-sensitive; 0 marks an unknown name and is refused by the caller.
int Month(const char* name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The three HTTP date forms, tried in order: IMF-fixdate, RFC 850, asctime.
std::optional<int64_t> HttpDateSeconds(const std::string& v) {
  // The widths in the patterns leave room for the terminating NUL. %n is not counted in sscanf's
  // result; comparing it with the size refuses trailing text.
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0, used = 0;
  int month = 0;
  if (std::sscanf(v.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &d, mon, &y, &h, &mi, &s,
                  zone, &used) == 8 &&
      static_cast<size_t>(used) == v.size() && std::strcmp(zone, "GMT") == 0) {
    month = Month(mon);
  } else if (std::sscanf(v.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday, &d, mon, &y, &h,
                         &mi, &s, zone, &used) == 8 &&
             static_cast<size_t>(used) == v.size() && std::strcmp(zone, "GMT") == 0) {
    month = Month(mon);
    // Two-digit years below 70 fall in the 2000s: 94 becomes 1994 and 26 becomes 2026.
    y += y < 70 ? 2000 : 1900;
  } else if (std::sscanf(v.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &d, &h, &mi, &s, &y,
                         &used) == 7 &&
             static_cast<size_t>(used) == v.size()) {
    month = Month(mon);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds.
  if (month == 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(month), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::chrono::seconds RetryAfterWait(const std::string& value, std::chrono::system_clock::time_point now) {
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
    // A decimal value: up to 300 s counts; a larger one is no date either, so it gives 0.
    const size_t digits = value.size() - std::min(value.find_first_not_of('0'), value.size());
    // Leading zeros are not counted, so "000120" has three digits and gives 120. Longer numbers
    // stop here, before std::stoi could throw on overflow.
    if (digits > 3) return std::chrono::seconds(0);
    const int n = digits == 0 ? 0 : std::stoi(value);
    return std::chrono::seconds(n <= 300 ? n : 0);
  }
  auto at = HttpDateSeconds(value);
  if (!at) return std::chrono::seconds(0);
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t wait = *at - nowSeconds;
  if (wait < 0) wait = 0;
  // A date too far ahead is cut to the limit, unlike a too large number, which gives 0.
  if (wait > kMaxRetryAfter.count()) wait = kMaxRetryAfter.count();
  return std::chrono::seconds(wait);
}

}  // namespace velora::ternwick::controlapi
