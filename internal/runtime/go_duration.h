// Spans of time as the console's flags write them: a sign, then one or more decimal
// numbers each followed by a unit ("90s", "1h30m", "1.5s", "-2m", "300ms"); "0" alone is
// zero. Units: ns, us (or µs, μs), ms, s, m, h.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/runtime/result.h"

namespace velora {

// The span, or an error naming the text; spans beyond about 292 years are refused.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace velora
