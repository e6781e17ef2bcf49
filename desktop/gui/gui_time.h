// Times as the desktop program shows them.
#pragma once

#include <chrono>
#include <string>

namespace velora {

// RFC 3339 in UTC with whole seconds and "Z" ("2026-01-02T03:04:05Z"); "" for the zero time.
std::string formatGUITime(std::chrono::system_clock::time_point t);

}  // namespace velora
