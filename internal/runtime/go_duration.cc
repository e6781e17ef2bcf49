#include "internal/runtime/go_duration.h"

#include <cstdint>
#include <limits>

#include "internal/runtime/format.h"

namespace velora {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // µs, micro sign
    {"\xCE\xBCs", 1000},  // μs, Greek mu
    {"ms", 1000000},
    {"s", 1000000000ull},
    {"m", 60ull * 1000000000ull},
    {"h", 3600ull * 1000000000ull},
};

constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  const auto invalid = [&] { return Errorf("time: invalid duration %s", GoQuote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part; digits beyond what fits make the span too long.
    uint64_t whole = 0;
    size_t whole_digits = 0;
    bool overflow = false;
    while (!s.empty() && digit(s[0])) {
      if (whole > (kLimit - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      ++whole_digits;
    }
    // The fraction: at most the digits that still change a nanosecond count.
    uint64_t fraction = 0;
    uint64_t scale = 1;
    size_t fraction_digits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && digit(s[0])) {
        if (scale < 1000000000000000000ull) {
          fraction = fraction * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++fraction_digits;
      }
    }
    if (whole_digits == 0 && fraction_digits == 0) return invalid();
    size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !digit(s[unit_length])) ++unit_length;
    if (unit_length == 0) return Errorf("time: missing unit in duration %s", GoQuote(text));
    const std::string_view unit_name = s.substr(0, unit_length);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Errorf("time: unknown unit %s in duration %s", GoQuote(unit_name), GoQuote(text));
    }
    s.remove_prefix(unit_length);
    if (overflow || whole > kLimit / unit->nanos) return invalid();
    uint64_t span = whole * unit->nanos;
    // fraction / scale of one unit; unit->nanos <= 3.6e12 and fraction < 1e18 would
    // overflow a product, so scale down first.
    long double part = static_cast<long double>(fraction) * static_cast<long double>(unit->nanos) /
                       static_cast<long double>(scale);
    span += static_cast<uint64_t>(part);
    if (span > kLimit || total > kLimit - span) return invalid();
    total += span;
  }
  const int64_t signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

}  // namespace velora
