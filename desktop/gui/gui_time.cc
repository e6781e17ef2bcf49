/*
 * Formats a clock time as UTC text, using local buffers and the re-entrant gmtime variants so that
 * concurrent calls share nothing.
 */
#include "desktop/gui/gui_time.h"

#include <ctime>

namespace velora {

std::string formatGUITime(std::chrono::system_clock::time_point t) {
  // The zero time is the clock's epoch; without this test it would print as a date in 1970.
  if (t == std::chrono::system_clock::time_point{}) return "";
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace velora
