/*
 * Reads a rules text into a list that keeps the order of the lines and stops at the first error.
 * Each rule is reduced to a key and a normalised group, which decide whether a later line is a
 * repeat or a conflict.
 */
#include "internal/dnspolicy/policy_file.h"

#include <string>
#include <unordered_map>

#include "internal/dnspolicy/dns_policy.h"
#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/line_reader.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {

Result<std::vector<PolicyConfig>> parseDNSPolicyFile(std::istream& in) {
  LineReader reader(in);
  std::vector<PolicyConfig> rules;
  std::unordered_map<std::string, std::string> groupOfKey;  // key -> normalised group
  int expressions = 0;
  while (auto raw = reader.Next()) {
    const std::string_view line = TrimSpace(*raw);
    if (line.empty() || line.front() == '#') continue;
    auto rule = parseDNSPolicyLine(line);
    if (!rule.ok()) return Errorf("line %d: %w", reader.lineNumber(), rule.error());
    std::string key = dnsPolicyKey(*rule);
    std::string group = normalizePolicyGroup(rule->Group);
    auto [it, inserted] = groupOfKey.emplace(std::move(key), group);
    if (!inserted) {
      if (it->second == group) continue;
      return Errorf("line %d: duplicate rule has conflicting groups", reader.lineNumber());
    }
    // Repeats were dropped above, so only distinct expressions count towards the limit.
    if (!rule->Regexp.empty() && ++expressions > kMaxRegexpRules) {
      return TooManyRegexpRules("line", reader.lineNumber());
    }
    rules.push_back(std::move(*rule));
  }
  // Next() also ends the loop on a failure, so this must precede the empty check, or a failed read
  // could be reported as a text without rules.
  if (reader.err()) return Errorf("read rules near line %d: %w", reader.lineNumber(), reader.err());
  if (rules.empty()) return Error::New("policy file contains no rules");
  return rules;
}

}  // namespace velora::dnspolicy
