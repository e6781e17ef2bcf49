/*
 * Parses a downloaded rules document into policies, leaving out those that a local rule already
 * covers. Each line is split into rule text and group, then handed to StrictRule or LenientRule
 * depending on the dialect. The strict one reuses the local line parser and checks every group;
 * the lenient one ignores some incomplete lines. The resulting rule's key is compared with earlier
 * remote lines for conflicts and with the local keys for precedence. Any error discards the whole
 * result.
 */
#include "internal/dnspolicy/remote_policy.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/line_reader.h"
#include "internal/dnspolicy/policy_names.h"
#include "internal/dnspolicy/text_util.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The keys of every non-empty field of every local rule.
std::unordered_set<std::string> LocalKeys(const std::vector<PolicyConfig>& localRules) {
  std::unordered_set<std::string> keys;
  // These keys are compared with what dnsPolicyKey returns for remote rules, so both must be
  // spelled alike or local rules lose their precedence. A rule with several fields set yields a
  // key for each.
  for (const PolicyConfig& r : localRules) {
    if (!r.Suffix.empty()) keys.insert("suffix:" + normalizeDNSPolicySuffix(r.Suffix));
    if (!r.Keyword.empty()) keys.insert("keyword:" + AsciiLower(r.Keyword));
    if (!r.Full.empty()) keys.insert("full:" + normalizeDNSPolicyName(r.Full));
    if (!r.Regexp.empty()) keys.insert("regexp:" + r.Regexp);
  }
  return keys;
}

// The group name the line parser expects for a normalised strict group.
std::string_view LineGroupName(std::string_view group) {
  if (group == "cn") return "cn-local";
  if (group == "global") return "remote";
  // Only "block" can get here, as the strict dialect has already refused other groups.
  return "block";
}

// A rule of the strict dialect, or the line's error (without the line number).
Result<DnsPolicy> StrictRule(std::string_view ruleText, std::string_view group) {
  // A bare word is a keyword: "ads" in group "cn" becomes "keyword:ads group=cn-local". Text with
  // a colon goes to the parser unchanged, which judges its prefix.
  std::string line = ruleText.find(':') == std::string_view::npos ? "keyword:" + std::string(ruleText)
                                                                    : std::string(ruleText);
  line += " group=";
  line += LineGroupName(group);
  auto parsed = parseDNSPolicyLine(line);
  if (!parsed.ok()) return parsed.error();
  return dnsPolicyFromConfig(*parsed);
}

// A rule of the lenient dialect; nullopt for a line to ignore. Errors carry the line.
Result<std::optional<DnsPolicy>> LenientRule(std::string_view ruleText, const std::string& group, int lineNo) {
  DnsPolicy p;
  p.Group = group;
  if (StartsWith(ruleText, "suffix:")) {
    std::string value(TrimSpace(ruleText.substr(7)));
    if (value.empty()) return std::optional<DnsPolicy>();
    // The stored suffix has a dot at both ends: "example.com" becomes ".example.com.".
    if (value.front() != '.') value.insert(value.begin(), '.');
    if (value.back() != '.') value.push_back('.');
    p.Suffix = std::move(value);
  } else if (StartsWith(ruleText, "keyword:")) {
    std::string_view value = TrimSpace(ruleText.substr(8));
    if (value.empty()) return std::optional<DnsPolicy>();
    p.Keyword = std::string(value);
  } else if (StartsWith(ruleText, "full:")) {
    // An empty value is an error here, not an ignored line, because the domain check refuses it.
    auto domain = normalizeDNSPolicyDomain(TrimSpace(ruleText.substr(5)), false);
    if (!domain.ok()) return Errorf("line %d: invalid full domain: %w", lineNo, domain.error());
    p.Full = *domain + ".";
  } else if (StartsWith(ruleText, "regexp:")) {
    std::string_view value = TrimSpace(ruleText.substr(7));
    if (value.empty()) return Errorf("line %d: empty regular expression", lineNo);
    // Compiled only to reject a bad expression now; the rule keeps the text.
    auto re = CompileDnsRegexp(value);
    if (!re.ok()) return Errorf("line %d: %w", lineNo, InvalidRegexpError(re.error()));
    p.Regexp = std::string(value);
  } else {
    // A text with an unknown prefix also lands here and becomes a keyword, colon included.
    p.Keyword = std::string(ruleText);
  }
  return std::optional<DnsPolicy>(std::move(p));
}

}  // namespace

Result<std::vector<DnsPolicy>> ParseRemotePoliciesContext(const Ctx& ctx, std::istream& document,
                                                          const std::vector<PolicyConfig>& localRules,
                                                          std::string_view defaultGroup, bool strict) {
  auto normalizedDefault = normalizeDNSDefaultGroup(defaultGroup);
  if (!normalizedDefault.ok()) return normalizedDefault.error();
  // A named default group selects the strict dialect even when `strict` is false; empty or auto
  // leaves the choice to `strict`.
  const bool strictDialect = strict || !normalizedDefault->empty();

  std::unordered_set<std::string> taken = LocalKeys(localRules);
  // Kept apart from `taken` so that conflicts between remote lines are found even when a local
  // rule covers them.
  std::unordered_map<std::string, std::string> groupOfKey;  // key -> group of its latest line
  std::vector<DnsPolicy> rules;
  int ruleLines = 0;
  // The proxy joins local and remote rules into one list, whose expressions are capped.
  int expressions = 0;
  for (const PolicyConfig& r : localRules) expressions += r.Regexp.empty() ? 0 : 1;
  LineReader reader(document);
  while (auto raw = reader.Next()) {
    if (ctx->Done()) return ctx->Err();
    const int lineNo = reader.lineNumber();
    const std::string_view line = TrimSpace(*raw);
    if (line.empty() || line.front() == '#') continue;
    // In the lenient dialect only full: and regexp: lines have their group checked.
    const bool checkGroup = strictDialect || StartsWith(line, "full:") || StartsWith(line, "regexp:");

    std::string_view ruleText = line;
    std::string_view groupText = "local";
    if (int at = dnsPolicyGroupOffset(line); at >= 0) {
      // The 7 is the length of " group=". For "suffix:a.com group=remote" the two parts are
      // "suffix:a.com" and "remote".
      groupText = TrimSpace(line.substr(static_cast<size_t>(at) + 7));
      ruleText = TrimSpace(line.substr(0, static_cast<size_t>(at)));
      // Without the check, words after the group are dropped: "remote extra" counts as "remote".
      if (!checkGroup) groupText = groupText.substr(0, groupText.find(' '));
    }
    const std::string group = normalizePolicyGroup(groupText);
    // The empty text is tested separately because normalizePolicyGroup would turn it into "cn".
    if (checkGroup && (groupText.empty() || (group != "cn" && group != "global" && group != "block"))) {
      return Errorf("line %d: invalid policy group %q", lineNo, groupText);
    }

    DnsPolicy rule;
    if (strictDialect) {
      auto parsed = StrictRule(ruleText, group);
      if (!parsed.ok()) return Errorf("line %d: %w", lineNo, parsed.error());
      rule = std::move(*parsed);
    } else {
      auto parsed = LenientRule(ruleText, group, lineNo);
      if (!parsed.ok()) return parsed.error();
      if (!parsed->has_value()) continue;
      rule = std::move(**parsed);
    }

    std::string key = dnsPolicyKey(rule);
    auto [it, inserted] = groupOfKey.try_emplace(key, group);
    if (!inserted) {
      // On an unchecked line a different group is tolerated, and the rule from the first such line
      // is the one kept.
      if (it->second != group && checkGroup) {
        return Errorf("line %d: duplicate remote rule has conflicting groups", lineNo);
      }
      it->second = group;
    }
    // Counted before the local keys are consulted, so a strict document that only repeats local
    // rules gives an empty list, not an error.
    ++ruleLines;
    // This also drops repeats, before they could count towards the expression limit.
    if (!taken.insert(std::move(key)).second) continue;
    if (!rule.Regexp.empty() && ++expressions > kMaxRegexpRules) return TooManyRegexpRules("line", lineNo);
    rules.push_back(std::move(rule));
  }
  if (reader.err()) {
    return Errorf("read remote policy body: %w (parsed %d entries before error)", reader.err(), rules.size());
  }
  // Checked again because cancellation may come after the last line's check; a read error takes
  // precedence.
  if (ctx->Done()) return ctx->Err();
  if (strictDialect && ruleLines == 0) return Error::New("remote policy snapshot contains no rules");
  return rules;
}

}  // namespace velora::dnspolicy
