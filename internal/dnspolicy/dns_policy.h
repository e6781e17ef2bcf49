// DnsPolicy, the engine's form of one rule, and the one-line rule syntax shared by the
// rules-text reader and the strict remote document:
//
//   suffix:example.com  |  full:a.example.com  |  regexp:^ads\d  |  keyword:track
//
// optionally followed by a space or tab, "group=" and one of cn-local, local, remote,
// block (default local). The earliest rule in a list wins.
//
// Stateless; any thread may call any function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dnspolicy/dns_settings.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

// Suffix as ".example.com.", Full as "a.example.com.", Keyword lower-case, Group
// normalised ("cn", "global", "block" or another lower-case word). The matcher also
// accepts the fields without dots and in upper case.
struct DnsPolicy {
  std::string Suffix;
  std::string Full;
  std::string Regexp;
  std::string Keyword;
  std::string Group;

  friend bool operator==(const DnsPolicy&, const DnsPolicy&) = default;
};

// Position of the group marker (the earlier of " group=" and "\tgroup="), or -1.
int dnsPolicyGroupOffset(std::string_view line);

// Parses one trimmed rule line into a configured rule; Group is the name as written.
Result<PolicyConfig> parseDNSPolicyLine(std::string_view line);

// The identity key of a rule: "suffix:", "full:", "regexp:" or "keyword:" followed by
// the normalised value of the first non-empty field; "" when none is set. Two rules with
// the same key select the same names.
std::string dnsPolicyKey(const PolicyConfig& rule);
std::string dnsPolicyKey(const DnsPolicy& rule);

// The engine form: group normalised, a final "." added to a suffix lacking one.
DnsPolicy dnsPolicyFromConfig(std::string_view suffix, std::string_view full, std::string_view regexp,
                              std::string_view keyword, std::string_view group);
DnsPolicy dnsPolicyFromConfig(const PolicyConfig& rule);

// The configured rule list holds at most kMaxRegexpRules expressions; the first one past
// the cap fails as "policy %d: more than 1024 regexp rules" (numbered from 1).
Error checkPolicyRegexpLimit(const std::vector<PolicyConfig>& policies);

}  // namespace velora::dnspolicy
