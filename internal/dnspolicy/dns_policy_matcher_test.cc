/*
 * Checks the compiled matcher from outside: each test compiles a short rule list, asks for names
 * and compares the returned group. The order of rules within a list is part of what is tested, so
 * moving one may change the expected groups. Where log text matters a CapturedLog collects it; the
 * tests that pass nullptr would log to standard error.
 */
#include "internal/dnspolicy/dns_policy_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dnspolicy/dnspolicy_test_util.h"

namespace velora::dnspolicy {
namespace {

using testing::CapturedLog;
using testing::Full;
using testing::Keyword;
using testing::Regexp;
using testing::Suffix;

TEST(PolicyMatcher, EarliestRuleWins) {
  CapturedLog log;
  // The name hits both rules. With the keyword at index 0 it stands before the suffix match at
  // index 1; in the swapped list the suffix sets the limit to 0 and the keyword is not tried.
  auto keywordFirst = compileDNSPolicyMatcher({Keyword("shop", "global"), Suffix(".shop.example.", "cn")}, log.sink());
  EXPECT_EQ(keywordFirst.match("mall.shop.example"), "global");
  auto suffixFirst = compileDNSPolicyMatcher({Suffix(".shop.example.", "cn"), Keyword("shop", "global")}, log.sink());
  EXPECT_EQ(suffixFirst.match("mall.shop.example"), "cn");
  EXPECT_TRUE(log.lines.empty());
}

TEST(PolicyMatcher, Table) {
  CapturedLog log;
  auto m = compileDNSPolicyMatcher(
      {
          Full("exact.example.", "full-group"),         // 0
          Suffix(".shop.example.", "cn"),                // 1
          Suffix("SHOP.example", "later-duplicate"),     // 2: same suffix, earlier wins
          Regexp("^ads[0-9]+\\.", "block"),              // 3
          Keyword("Tracker", "block"),                   // 4
          Suffix("example", "tld"),                      // 5
          Full("exact.example", "later-full"),           // 6
          Regexp("(", "broken"),                         // 7: logged, never matches
          DnsPolicy{"", "", "(", "brokenkw", "kw-only"},  // 8: keyword still works
      },
      log.sink());
  // badshop.example gets tld, not cn, because suffixes are compared label by label. The name "("
  // gets no group: rule 7 has neither a keyword nor a compiled expression and is not stored.
  struct Case {
    const char* name;
    const char* group;
  } cases[] = {
      {"exact.example", "full-group"},
      {"EXACT.Example.", "full-group"},
      {"shop.example", "cn"},
      {"a.b.shop.example.", "cn"},
      {"badshop.example", "tld"},
      {"ads12.shop.example", "cn"},  // the suffix rule stands earlier than the expression
      {"ads12.other.example", "block"},
      {"ads.other.example", "tld"},
      {"my-tracker.net", "block"},
      {"x.example", "tld"},
      {"example", "tld"},
      {"x.brokenkw.org", "kw-only"},
      {"(", ""},
      {"unrelated.org", ""},
      {"", ""},
      {" . ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(m.match(c.name), c.group) << c.name;
  // Log numbers are one-based, so the rules at index 7 and 8 appear as 8 and 9.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "DNS policy: invalid regexp \"(\" at rule 8: missing ): (");
  EXPECT_EQ(log.lines[1], "DNS policy: invalid regexp \"(\" at rule 9: missing ): (");
}

TEST(PolicyMatcher, PartsOfOneRuleTieFullThenSuffixThenLinear) {
  // abc.org misses both maps and reaches rule 0 through its keyword, before rule 1 with the same
  // keyword is looked at.
  auto m = compileDNSPolicyMatcher({DnsPolicy{"a.example", "a.example", "a", "a", "one"}, Keyword("a", "two")}, nullptr);
  EXPECT_EQ(m.match("a.example"), "one");
  EXPECT_EQ(m.match("x.a.example"), "one");
  EXPECT_EQ(m.match("abc.org"), "one");
}

TEST(PolicyMatcher, RegexpIsUnanchoredLeftmostFirstOnNormalisedName) {
  auto m = compileDNSPolicyMatcher({Regexp("example\\.com$", "g1"), Regexp("^CAPS", "g2")}, nullptr);
  EXPECT_EQ(m.match("www.Example.COM."), "g1");
  EXPECT_EQ(m.match("example.com.evil"), "");
  EXPECT_EQ(m.match("caps.org"), "");  // the name is lower-cased, the expression is not
}

TEST(PolicyMatcher, EmptyListMatchesNothing) {
  auto m = compileDNSPolicyMatcher({}, nullptr);
  EXPECT_EQ(m.match("example.com"), "");
}

}  // namespace
}  // namespace velora::dnspolicy
