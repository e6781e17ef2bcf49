/*
 * Turns an ordered rule list into two hash maps and one ordered vector, then answers name lookups
 * from them. Compilation stamps each stored part of a rule with the rule's list index, and lookup
 * compares those indexes to find the earliest match. Map keys and looked-up names must be
 * normalised alike, or the finds miss.
 */
#include "internal/dnspolicy/dns_policy_matcher.h"

#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {

dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& policies, const LogSink& logger) {
  const LogSink log = logger ? logger : StderrLogSink();
  dnsPolicyMatcher m;
  int expressions = 0;
  for (size_t i = 0; i < policies.size(); ++i) {
    const DnsPolicy& p = policies[i];
    const dnsPolicyMatch entry{static_cast<int>(i), p.Group};
    // emplace leaves an existing key alone, so of two rules with the same suffix the one earlier
    // in the list stays.
    if (std::string s = normalizeDNSPolicySuffix(p.Suffix); !s.empty()) m.suffix_.emplace(std::move(s), entry);
    if (std::string f = normalizeDNSPolicyName(p.Full); !f.empty()) m.full_.emplace(std::move(f), entry);
    dnsPolicyLinearRule linear{entry, AsciiLower(p.Keyword), nullptr};
    // Expressions that fail to compile count towards the cap too; rules without an expression do
    // not.
    if (!p.Regexp.empty() && ++expressions > kMaxRegexpRules) {
      // The readers refuse such lists; a list built elsewhere keeps its first expressions.
      Logf(log, "DNS policy: regexp at rule %d ignored: more than %d regexp rules", i + 1, kMaxRegexpRules);
    } else if (!p.Regexp.empty()) {
      auto re = CompileDnsRegexp(p.Regexp);
      if (re.ok()) {
        linear.regexp = *re;
      } else {
        Logf(log, "DNS policy: invalid regexp %q at rule %d: %v", p.Regexp, i + 1, re.error());
      }
    }
    if (!linear.keyword.empty() || linear.regexp) m.linear_.push_back(std::move(linear));
  }
  return m;
}

std::string dnsPolicyMatcher::match(std::string_view rawName) const {
  const std::string name = normalizeDNSPolicyName(rawName);
  if (name.empty()) return {};
  const dnsPolicyMatch* best = nullptr;
  if (auto it = full_.find(name); it != full_.end()) best = &it->second;
  if (!suffix_.empty()) {
    std::string_view tail = name;
    for (;;) {
      auto it = suffix_.find(tail);
      if (it != suffix_.end() && (!best || it->second.position < best->position)) best = &it->second;
      const size_t dot = tail.find('.');
      if (dot == std::string_view::npos) break;
      // Cuts one leading label, so mall.shop.example is tried whole, then as shop.example, then as
      // example.
      tail.remove_prefix(dot + 1);
    }
  }
  const int limit = best ? best->position : INT_MAX;
  for (const dnsPolicyLinearRule& rule : linear_) {
    // linear_ was filled in list order, so positions only rise and no later entry can beat the map
    // match.
    if (rule.match.position >= limit) break;
    if (!rule.keyword.empty() && name.find(rule.keyword) != std::string::npos) return rule.match.group;
    if (rule.regexp && DnsRegexpMatches(*rule.regexp, name)) return rule.match.group;
  }
  return best ? best->group : std::string();
}

}  // namespace velora::dnspolicy
