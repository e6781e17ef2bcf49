/*
 * Turns one rule line into a PolicyConfig, converts configured rules to the engine's DnsPolicy,
 * and derives the key that identifies a rule. The parser splits off the group first, then the type
 * before the colon, and on success fills exactly one of the four selector fields, which the key
 * and conversion functions then read. Nothing is kept between calls.
 */
#include "internal/dnspolicy/dns_policy.h"

#include <algorithm>

#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// The expression is the one value kept as written, because changing its case would change its
// meaning: \d and \D are opposites.
std::string KeyOf(std::string_view suffix, std::string_view full, std::string_view regexp,
                  std::string_view keyword) {
  if (!suffix.empty()) return "suffix:" + normalizeDNSPolicySuffix(suffix);
  if (!full.empty()) return "full:" + normalizeDNSPolicyName(full);
  if (!regexp.empty()) return "regexp:" + std::string(regexp);
  if (!keyword.empty()) return "keyword:" + AsciiLower(keyword);
  return {};
}

}  // namespace

int dnsPolicyGroupOffset(std::string_view line) {
  const size_t space = line.find(" group=");
  const size_t tab = line.find("\tgroup=");
  // npos is the largest size_t, so the minimum picks whichever marker was found and stays npos
  // only when both are missing.
  const size_t at = std::min(space, tab);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

Result<PolicyConfig> parseDNSPolicyLine(std::string_view line) {
  std::string group = "local";
  std::string_view rule = line;
  if (int at = dnsPolicyGroupOffset(line); at >= 0) {
    // 7 is the length of the marker. In "suffix:example.com group=remote" it starts at 18, so the
    // group is read from 25. An empty group after the marker is refused below and does not fall
    // back to "local".
    group = std::string(TrimSpace(line.substr(static_cast<size_t>(at) + 7)));
    rule = TrimSpace(line.substr(0, static_cast<size_t>(at)));
  }
  if (group != "cn-local" && group != "local" && group != "remote" && group != "block") {
    return Error::New("group must be cn-local, local, remote or block");
  }
  // Only the first colon splits the rule, so an expression may contain more of them.
  const size_t colon = rule.find(':');
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : TrimSpace(rule.substr(colon + 1));
  if (colon == std::string_view::npos || value.empty()) {
    return Error::New("expected non-empty suffix:, full:, regexp: or keyword: rule");
  }
  const std::string_view type = rule.substr(0, colon);
  PolicyConfig out;
  if (type == "suffix") {
    auto domain = normalizeDNSPolicyDomain(value, true);
    if (!domain.ok()) return domain.error();
    out.Suffix = "." + *domain + ".";
  } else if (type == "full") {
    auto domain = normalizeDNSPolicyDomain(value, false);
    if (!domain.ok()) return domain.error();
    out.Full = *domain + ".";
  } else if (type == "regexp") {
    // Compiled only to reject a bad expression early; the rule keeps the text.
    auto re = CompileDnsRegexp(value);
    if (!re.ok()) return InvalidRegexpError(re.error());
    out.Regexp = std::string(value);
  } else if (type == "keyword") {
    // The ends are already trimmed, so this catches inner whitespace: "keyword:ads grp=cn" fails
    // instead of becoming one long keyword.
    if (value.find_first_of(" \t\r\n") != std::string_view::npos) {
      return Error::New("keyword cannot contain whitespace");
    }
    out.Keyword = AsciiLower(value);
  } else {
    return Errorf("unknown rule type %q", type);
  }
  out.Group = std::move(group);
  return out;
}

std::string dnsPolicyKey(const PolicyConfig& rule) {
  return KeyOf(rule.Suffix, rule.Full, rule.Regexp, rule.Keyword);
}

std::string dnsPolicyKey(const DnsPolicy& rule) { return KeyOf(rule.Suffix, rule.Full, rule.Regexp, rule.Keyword); }

DnsPolicy dnsPolicyFromConfig(std::string_view suffix, std::string_view full, std::string_view regexp,
                              std::string_view keyword, std::string_view group) {
  DnsPolicy p;
  p.Suffix = std::string(suffix);
  // An empty suffix must stay empty, since a lone "." would make the field count as set.
  if (!p.Suffix.empty() && p.Suffix.back() != '.') p.Suffix.push_back('.');
  p.Full = std::string(full);
  p.Regexp = std::string(regexp);
  p.Keyword = std::string(keyword);
  p.Group = normalizePolicyGroup(group);
  return p;
}

DnsPolicy dnsPolicyFromConfig(const PolicyConfig& rule) {
  return dnsPolicyFromConfig(rule.Suffix, rule.Full, rule.Regexp, rule.Keyword, rule.Group);
}

Error checkPolicyRegexpLimit(const std::vector<PolicyConfig>& policies) {
  int expressions = 0;
  for (size_t i = 0; i < policies.size(); ++i) {
    // Only rules with an expression are counted, but the reported number is the position among all
    // rules: one suffix rule followed by 1025 expressions fails as policy 1026.
    if (!policies[i].Regexp.empty() && ++expressions > kMaxRegexpRules) {
      return TooManyRegexpRules("policy", static_cast<int>(i + 1));
    }
  }
  return {};
}

}  // namespace velora::dnspolicy
