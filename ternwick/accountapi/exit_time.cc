/*
 * Converts between microsecond time points and RFC 3339 text. Both directions go through a day
 * count and the seconds within the day, with std::chrono doing the calendar part, so no time zone
 * database or C library time state is involved. Text with an offset is brought to UTC while
 * parsing, and formatting writes UTC, so the original offset is lost on a round trip.
 */
#include "ternwick/accountapi/exit_time.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace velora::ternwick::accountapi {
namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  using namespace std::chrono;
  const year_month_day date{sys_days(days(z))};
  y = static_cast<int>(date.year());
  m = static_cast<unsigned>(date.month());
  d = static_cast<unsigned>(date.day());
}

}  // namespace

SysTime zeroTime() { return SysTime(std::chrono::seconds(daysFromCivil(1, 1, 1) * 86400)); }

std::string formatRFC3339(SysTime t) {
  const int64_t us = t.time_since_epoch().count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow here and again for the
  // days. One microsecond before the epoch gives frac 999999 and secs -1, then rem 86399 and days
  // -1: 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  // A non-zero fraction has a non-zero digit, so trimming zeros stops before the dot: ".500000"
  // becomes ".5".
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<SysTime> parseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds and simply counts on: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the sixth are consumed but dropped, so finer fractions are cut off, not
      // rounded. Shorter ones are scaled up below: ".5" becomes 500000.
      if (digits < 6) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC when it is positive:
  // 12:00:00+02:00 is 10:00:00Z.
  const int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset;
  return SysTime(std::chrono::microseconds(secs * 1000000 + frac));
}

SysTime timeNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace velora::ternwick::accountapi
