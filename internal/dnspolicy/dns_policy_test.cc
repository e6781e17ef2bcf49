/*
 * Pins down how rule text and configured rules become normalised policies, and the exact wording
 * of the errors on the way. Many tests are tables: a row holds an input with its expected value or
 * error, and the loop branches on which of the two applies. The checks climb from groups and names
 * through single lines and rule keys to whole files, where line numbers and limits come in.
 * Message texts are compared in full, so a change of wording in the parsers has to be made here as
 * well.
 */
#include "internal/dnspolicy/dns_policy.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/dnspolicy/policy_file.h"
#include "internal/dnspolicy/dns_regexp.h"
#include "internal/dnspolicy/policy_names.h"

namespace velora::dnspolicy {
namespace {

// An empty group means cn, the local spellings fold into cn and remote into global. An unknown
// group is no error here: "Other" comes back merely lower-cased.
TEST(PolicyGroups, Normalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "cn"},         {" Local ", "cn"}, {"CN-LOCAL", "cn"}, {"cn", "cn"},
               {"Remote", "global"}, {"global", "global"}, {"BLOCK", "block"}, {"Other", "other"}};
  for (const Case& c : cases) EXPECT_EQ(normalizePolicyGroup(c.in), c.out) << c.in;
}

// Stricter than the group of a rule: block and misspelt values are refused. Empty and auto both
// succeed with an empty result, so callers must tell that success from an error by ok(), not by
// the text.
TEST(PolicyGroups, DefaultGroup) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
  } cases[] = {{" AUTO ", ""}, {"", ""}, {"local", "cn"}, {"cn-local", "cn"}, {"REMOTE", "global"},
               {"global", "global"}, {"block", nullptr}, {"gobal", nullptr}};
  for (const Case& c : cases) {
    auto r = normalizeDNSDefaultGroup(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_TRUE(r.error() == kErrInvalidDefaultGroup);
      EXPECT_EQ(r.error().message(), "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(PolicyNames, NameAndSuffix) {
  EXPECT_EQ(normalizeDNSPolicyName("  WWW.Example.COM.. "), "www.example.com");
  // Only the suffix form is shown losing leading dots; a value of dots alone becomes empty, which
  // the matcher then leaves out of its map.
  EXPECT_EQ(normalizeDNSPolicySuffix("..Example.com."), "example.com");
  EXPECT_EQ(normalizeDNSPolicySuffix("..."), "");
}

TEST(PolicyNames, DomainCheck) {
  // A suffix may carry one leading dot; a second one leaves an empty label and fails. An address
  // is refused as a whole, yet 1.2.3.4.example passes because numeric labels are fine within a
  // name. The umlaut literal is split in two since the c of "cher" is a hex digit and would
  // otherwise be read as part of the \xBC escape.
  struct Case {
    const char* value;
    bool suffix;
    const char* result;  // domain, or the error text
    bool ok;
  } cases[] = {
      {".Example.COM.", true, "example.com", true},
      {".example.com", false, "invalid DNS domain label", false},  // leading dot only for a suffix
      {"..example.com", true, "invalid DNS domain label", false},
      {"192.168.1.1", false, "invalid DNS domain", false},
      {"::1", false, "invalid DNS domain", false},
      {"", false, "invalid DNS domain", false},
      {".", true, "invalid DNS domain", false},
      {"-bad.example", false, "invalid DNS domain label", false},
      {"bad-.example", false, "invalid DNS domain label", false},
      {"a..b", false, "invalid DNS domain label", false},
      {"ex_ample.example", false, "invalid character in DNS domain", false},
      {"b\xC3\xBC" "cher.example", false, "invalid character in DNS domain", false},
      {"xn--bcher-kva.example", false, "xn--bcher-kva.example", true},
      {"1.2.3.4.example", false, "1.2.3.4.example", true},
  };
  for (const Case& c : cases) {
    auto r = normalizeDNSPolicyDomain(c.value, c.suffix);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message(), c.result) << c.value;
    }
  }
  // 63 characters is the longest label accepted; the next check adds one more and fails on the
  // label, not on the whole name.
  std::string label63(63, 'a');
  EXPECT_TRUE(normalizeDNSPolicyDomain(label63 + ".example", false).ok());
  EXPECT_EQ(normalizeDNSPolicyDomain(label63 + "a.example", false).error().message(), "invalid DNS domain label");
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // name accepted. One more character gives a last label of 62, still valid, so only the total
  // length can cause the error.
  std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');  // 253
  EXPECT_TRUE(normalizeDNSPolicyDomain(long254, false).ok());
  EXPECT_EQ(normalizeDNSPolicyDomain(long254 + "a", false).error().message(), "invalid DNS domain");
}

// One input line with its outcome; an empty error text marks a line that must parse.
struct LineCase {
  const char* line;
  PolicyConfig rule;  // expected when error is empty
  const char* error;
};

TEST(PolicyLine, Parses) {
  // A parsed rule keeps its group as written, so cn-local is not folded into cn yet, and a missing
  // group becomes local. Group and rule type are matched by exact case, and cn is refused although
  // the group normaliser knows it. Suffixes are stored with a dot at both ends, full names with a
  // final dot only.
  const LineCase cases[] = {
      {"suffix:.Example.COM. group=remote", {".example.com.", "", "", "", "remote"}, ""},
      {"suffix:example.com", {".example.com.", "", "", "", "local"}, ""},
      {"suffix:example.com\tgroup=cn-local", {".example.com.", "", "", "", "cn-local"}, ""},
      {"full:A.Example.com group=block", {"", "a.example.com.", "", "", "block"}, ""},
      {"regexp:^ads[0-9]+\\. group=remote", {"", "", "^ads[0-9]+\\.", "", "remote"}, ""},
      {"keyword:ADS group=block", {"", "", "", "ads", "block"}, ""},
      {"keyword:  ads  ", {"", "", "", "ads", "local"}, ""},
      {"suffix:a.example group=  local  ", {".a.example.", "", "", "", "local"}, ""},
      {"suffix:example.com group=Remote", {}, "group must be cn-local, local, remote or block"},
      {"suffix:example.com group=", {}, "group must be cn-local, local, remote or block"},
      {"suffix:example.com group=cn", {}, "group must be cn-local, local, remote or block"},
      {"Suffix:example.com", {}, "unknown rule type \"Suffix\""},
      {"domain:example.com", {}, "unknown rule type \"domain\""},
      {"example.com", {}, "expected non-empty suffix:, full:, regexp: or keyword: rule"},
      {"suffix:   group=remote", {}, "expected non-empty suffix:, full:, regexp: or keyword: rule"},
      {"full:192.168.1.1", {}, "invalid DNS domain"},
      {"full:-bad.example", {}, "invalid DNS domain label"},
      {"full:a..b", {}, "invalid DNS domain label"},
      {"full:ex_ample.example", {}, "invalid character in DNS domain"},
      {"keyword:ads tracker", {}, "keyword cannot contain whitespace"},
      {"regexp:(", {}, "invalid regular expression: missing ): ("},
  };
  for (const LineCase& c : cases) {
    auto r = parseDNSPolicyLine(c.line);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
      EXPECT_EQ(*r, c.rule) << c.line;
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().message(), c.error) << c.line;
    }
  }
}

// The offset is that of the blank or tab before the first "group=": "suffix:a" fills 0 to 7, hence
// 8. Without whitespace in front, the text belongs to the value and the result is -1.
TEST(PolicyLine, GroupOffset) {
  EXPECT_EQ(dnsPolicyGroupOffset("suffix:a group=remote"), 8);
  EXPECT_EQ(dnsPolicyGroupOffset("suffix:a\tgroup=x group=y"), 8);
  EXPECT_EQ(dnsPolicyGroupOffset("suffix:a group=x\tgroup=y"), 8);
  EXPECT_EQ(dnsPolicyGroupOffset("suffix:agroup=remote"), -1);
}

// Suffix goes before full, and regexp before keyword. An expression keeps its case, since
// lower-casing could change its meaning, while names and keywords are folded. A rule with no field
// set has an empty key.
TEST(PolicyKey, FirstNonEmptyFieldNormalised) {
  EXPECT_EQ(dnsPolicyKey(PolicyConfig{".Corp.Example.", "x", "", "", ""}), "suffix:corp.example");
  EXPECT_EQ(dnsPolicyKey(PolicyConfig{"", "A.example.", "", "", ""}), "full:a.example");
  EXPECT_EQ(dnsPolicyKey(PolicyConfig{"", "", "^A", "kw", ""}), "regexp:^A");
  EXPECT_EQ(dnsPolicyKey(DnsPolicy{"", "", "", "ADS", "cn"}), "keyword:ads");
  EXPECT_EQ(dnsPolicyKey(DnsPolicy{}), "");
}

// Conversion gives the suffix a final dot and normalises the group. The other fields pass through
// unchanged, as "A.b" and "KW" show.
TEST(PolicyConversion, FromConfig) {
  EXPECT_EQ(dnsPolicyFromConfig(PolicyConfig{"example.com", "", "", "", "cn-local"}),
            (DnsPolicy{"example.com.", "", "", "", "cn"}));
  EXPECT_EQ(dnsPolicyFromConfig(PolicyConfig{".example.com.", "A.b", "x", "KW", " Remote "}),
            (DnsPolicy{".example.com.", "A.b", "x", "KW", "global"}));
}

Result<std::vector<PolicyConfig>> ParseText(const std::string& text) {
  std::istringstream in(text);
  return parseDNSPolicyFile(in);
}

TEST(PolicyFile, ReadsRulesSkippingCommentsAndSameGroupRepeats) {
  // The second a.example rule is dropped because local and cn-local are the same group; the first
  // spelling is kept. CRLF endings are accepted, and the last rule counts although no newline
  // follows it.
  auto r = ParseText(
      "# rules\r\n"
      "\n"
      "suffix:a.example group=local\r\n"
      "   \n"
      "  # indented comment\n"
      "keyword:ads group=block\n"
      "suffix:a.example group=cn-local\n"
      "full:b.example group=remote");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (PolicyConfig{".a.example.", "", "", "", "local"}));
  EXPECT_EQ((*r)[1], (PolicyConfig{"", "", "", "ads", "block"}));
  EXPECT_EQ((*r)[2], (PolicyConfig{"", "b.example.", "", "", "remote"}));
}

TEST(PolicyFile, Errors) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"# a\n\nsuffix:a.example group=local\n#\n#\n#\nsuffix:a.example group=remote\n",
       "line 7: duplicate rule has conflicting groups"},
      {"suffix:a.example\nkeyword:a b\n", "line 2: keyword cannot contain whitespace"},
      {"# nothing\n\n", "policy file contains no rules"},
      {"", "policy file contains no rules"},
      {"suffix:a.example\nkeyword:" + std::string(1 << 20, 'a') + "\n",
       "read rules near line 2: line longer than 1 MiB"},
  };
  for (const Case& c : cases) {
    auto r = ParseText(c.text);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PolicyFile, LineOfExactlyOneMiBIsAccepted) {
  // The 8 bytes taken off make room for "keyword:", so the line is exactly 1 MiB. It passes only
  // if the CRLF is not counted.
  auto r = ParseText("keyword:" + std::string((1 << 20) - 8, 'a') + "\r\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].Keyword.size(), static_cast<size_t>((1 << 20) - 8));
}

}  // namespace
}  // namespace velora::dnspolicy

namespace velora::dnspolicy {
namespace {

// One rule list holds at most 1,024 expressions; every reader names where it overflowed.
TEST(RegexpRuleCap, ReadersRefuseTheExpressionPastTheCap) {
  std::string text;
  std::vector<PolicyConfig> configured;
  for (int i = 0; i < kMaxRegexpRules; ++i) {
    text += "regexp:^r" + std::to_string(i) + "x group=remote\n";
    configured.push_back(PolicyConfig{"", "", "^r" + std::to_string(i), "", "remote"});
  }
  {
    std::istringstream in(text);
    EXPECT_TRUE(parseDNSPolicyFile(in).ok());
    EXPECT_TRUE(checkPolicyRegexpLimit(configured).ok());
  }
  text += "suffix:a.example\nregexp:^last group=remote\n";
  configured.push_back(PolicyConfig{"", "", "^last", "", "remote"});
  std::istringstream in(text);
  auto file = parseDNSPolicyFile(in);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "line 1026: more than 1024 regexp rules");
  EXPECT_EQ(checkPolicyRegexpLimit(configured).message(), "policy 1025: more than 1024 regexp rules");
}

}  // namespace
}  // namespace velora::dnspolicy
