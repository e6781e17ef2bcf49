// Text forms of the performance report: byte counts, latencies, durations, and the boxed
// report's lines. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"

namespace velora {

std::string formatBytes(uint64_t n);
std::string formatLatency(Clock::duration d);
std::string formatDuration(Clock::duration d);

// Columns of `text` on a console: a code point above 127 counts 2, any other 1.
size_t displayWidth(const std::string& text);

// The boxed report: borders of 35 "─", the title cut to 33 columns on a whole character
// and centred, then one "│ label value │" line per row (label padded to 20 columns,
// value right-aligned in 12).
std::vector<std::string> performanceReportLines(const std::string& title,
                                                const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace velora
