// Days since 1970-01-01 of a proleptic Gregorian date, for the date parsers of the
// control client (no time-zone database involved: every date it reads is UTC or has an
// explicit offset).
#pragma once

#include <chrono>
#include <cstdint>

namespace velora::ternwick::controlapi {

inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

}  // namespace velora::ternwick::controlapi
