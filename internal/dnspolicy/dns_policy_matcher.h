// The compiled matcher of a rule list: the rule that stands earliest in the list wins.
//
// Suffix and full-name rules sit in hash maps; keyword and expression rules are walked
// in order only as far as they could still beat the best map match.
//
// Immutable after compilation: many threads may call match at once without a lock; the
// engine replaces a matcher as a whole.
#pragma once

#include <climits>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dnspolicy/dns_log.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/dnspolicy/dns_regexp.h"

namespace velora::dnspolicy {

struct dnsPolicyMatch {
  int position = INT_MAX;  // the rule's index in the list
  std::string group;       // as the rule has it
};

struct dnsPolicyLinearRule {
  dnsPolicyMatch match;
  std::string keyword;  // lower case, may be empty
  DnsRegexp regexp;     // may be null
};

// Hash and equality that look up std::string keys by std::string_view without a copy.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PolicyMap = std::unordered_map<std::string, dnsPolicyMatch, TransparentStringHash, std::equal_to<>>;

class dnsPolicyMatcher {
 public:
  // The group of the winning rule as that rule has it, or "" when none matches. `name`
  // may carry upper case and a final dot.
  std::string match(std::string_view name) const;

 private:
  friend dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>&, const LogSink&);
  PolicyMap suffix_;
  PolicyMap full_;
  std::vector<dnsPolicyLinearRule> linear_;
};

// Compiles `policies`. An expression that does not compile is logged ("DNS policy:
// invalid regexp %q at rule %d: %v") through `logger`, or to standard error when the
// logger is empty, and that rule then matches by keyword only.
dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& policies, const LogSink& logger);

}  // namespace velora::dnspolicy
