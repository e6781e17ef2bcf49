// Times of the exit account records: RFC 3339 text and the zero time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velora::ternwick::accountapi {

// Microseconds: the range reaches the zero time (year 1), which nanoseconds do not.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// RFC 3339 text of a time in UTC (fractional seconds only when present); parsing
// accepts a zone offset or "Z". The zero time is year 1, 1 January, 00:00:00 UTC.
std::string formatRFC3339(SysTime t);
std::optional<SysTime> parseRFC3339(const std::string& text);
SysTime zeroTime();
SysTime timeNow();

}  // namespace velora::ternwick::accountapi
