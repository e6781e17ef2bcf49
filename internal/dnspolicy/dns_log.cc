/*
 * Writes log lines to standard error and turns durations into short text, with DurationText
 * choosing the unit and Scaled producing the digits.
 */
#include "internal/dnspolicy/dns_log.h"

#include <cstdio>
#include <string>

namespace velora::dnspolicy {

LogSink StderrLogSink() {
  return [](std::string_view format, std::span<const FmtArg> args) {
    std::string line = FormatArgs(format, args);
    line.push_back('\n');
    // Text and newline go out in one call, so lines from several threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

namespace {

// `value` divided by `unit`, with up to as many decimals as the unit has digits and no
// trailing zeros.
std::string Scaled(int64_t value, int64_t unit, int decimals) {
  std::string text = std::to_string(value / unit);
  int64_t rest = value % unit;
  if (rest == 0) return text;
  std::string frac = std::to_string(rest);
  // Restores leading zeros: 1050 ns in microseconds leaves 50, padded to 050 and trimmed to give
  // 1.05. `decimals` must equal the number of zeros in `unit`.
  frac.insert(0, static_cast<size_t>(decimals) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Scaled(ns, 1000, 3) + "\u00b5s";
  if (ns < 1000000000) return sign + Scaled(ns, 1000000, 6) + "ms";
  // Minutes are the largest unit, so two hours print as 120m0s.
  const int64_t minutes = ns / 60000000000;
  if (minutes == 0) return sign + Scaled(ns, 1000000000, 9) + "s";
  return sign + std::to_string(minutes) + "m" + Scaled(ns % 60000000000, 1000000000, 9) + "s";
}

}  // namespace velora::dnspolicy
