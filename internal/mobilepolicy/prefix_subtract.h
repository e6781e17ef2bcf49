// Prefix subtraction of the mobile policy: what remains of a set of base prefixes once
// other prefixes are taken out, as the fewest CIDR blocks that tile the rest.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/runtime/result.h"

namespace velora::mobilepolicy {

// The most prefixes a subtraction may return; more fails with "route_count_limit".
inline constexpr size_t kMaxSubtractPrefixes = 8192;

// Every base prefix (masked to its length) minus every removed prefix, as canonical
// prefix texts without repeats, sorted as text in byte order. Fails with
// "invalid_excluded_rule" for an unparsable or IPv4-mapped base entry,
// "invalid_required_rule" for such a removed entry, and "route_count_limit" when more
// than kMaxSubtractPrefixes would come out. Work and memory grow with the number of
// removed entries times the address length, never with the size of the result.
Result<std::vector<std::string>> Subtract(const std::vector<std::string>& base,
                                          const std::vector<std::string>& removed);

}  // namespace velora::mobilepolicy
