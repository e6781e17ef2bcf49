/*
 * Wraps RE2 for the rule list: patterns become shared, immutable expressions, and failures become
 * Error values for the readers and the matcher to report.
 */
#include "internal/dnspolicy/dns_regexp.h"

#include "internal/runtime/format.h"

namespace velora::dnspolicy {

Result<DnsRegexp> CompileDnsRegexp(std::string_view pattern) {
  re2::RE2::Options options;  // RE2 defaults; only RE2's own stderr logging is off
  options.set_log_errors(false);
  options.set_max_mem(kRegexpMemoryBudget);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 does not throw on a bad pattern, so ok() must be checked before the expression is handed
  // out.
  if (!re->ok()) return Error::New(re->error());
  return DnsRegexp(re);
}

Error TooManyRegexpRules(std::string_view where, int number) {
  return Errorf("%s %d: more than %d regexp rules", where, number, kMaxRegexpRules);
}

Error InvalidRegexpError(const Error& compileError) {
  return Errorf("invalid regular expression: %w", compileError);
}

bool DnsRegexpMatches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace velora::dnspolicy
