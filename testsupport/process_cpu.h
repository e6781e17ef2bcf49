// Test support: CPU time of this process, for benchmark tools that print CPU per gigabyte.
#pragma once

#include <sys/resource.h>

namespace velora::testsupport {

// User plus system CPU seconds this process has used so far (all its threads).
inline double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace velora::testsupport
