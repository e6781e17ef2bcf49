// Rule expressions: RE2 syntax with RE2's default options (leftmost-first, UTF-8),
// searched anywhere in the name. RE2 matches in linear time, which suits expressions
// that arrive in a downloaded document.
//
// Memory is bounded twice: each expression is compiled with a budget of 256 KiB (RE2
// falls back to its slower linear matcher when its automaton cache runs out), and one
// rule list holds at most kMaxRegexpRules expressions.
//
// A compiled expression is immutable and safe for concurrent matching.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

using DnsRegexp = std::shared_ptr<const re2::RE2>;

inline constexpr int64_t kRegexpMemoryBudget = 256 << 10;
inline constexpr int kMaxRegexpRules = 1024;

// "line %d: more than 1024 regexp rules" and the like, for the readers of rule lists.
Error TooManyRegexpRules(std::string_view where, int number);

// Compiles `pattern`; a failure's text is RE2's own error message.
Result<DnsRegexp> CompileDnsRegexp(std::string_view pattern);

// "invalid regular expression: <RE2 message>", keeping the compiler's error as cause.
Error InvalidRegexpError(const Error& compileError);

// Whether `re` matches anywhere in `text` (unanchored).
bool DnsRegexpMatches(const re2::RE2& re, std::string_view text);

}  // namespace velora::dnspolicy
