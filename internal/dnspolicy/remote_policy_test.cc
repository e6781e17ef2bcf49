/*
 * Checks the remote rule parser from its text input to the rules or error message it returns.
 * Inline documents and fixture files go through two small helpers that differ in the default group
 * they pass, and expected rules are compared as whole ordered lists, so a change of order fails
 * too. Other cases pin exact error texts, line numbers included, and the differences between the
 * strict and the lenient dialect. The remaining cases drive the parser directly with a cancelled
 * context, a stream that breaks midway and a document at the limit of regexp rules.
 */
#include "internal/dnspolicy/remote_policy.h"
#include "internal/dnspolicy/dns_regexp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/dnspolicy/dnspolicy_test_util.h"

namespace velora::dnspolicy {
namespace {

using testing::Full;
using testing::Keyword;
using testing::Regexp;
using testing::Suffix;

// With the default group left at auto, the strict flag alone picks the dialect; a test that passes
// another group can turn strict reading on even with strict false.
Result<std::vector<DnsPolicy>> ParseText(const std::string& text, bool strict,
                                         const std::vector<PolicyConfig>& local = {},
                                         std::string_view defaultGroup = "auto") {
  std::istringstream in(text);
  return ParseRemotePoliciesContext(Context::Background(), in, local, defaultGroup, strict);
}

// Passes an empty default group, and the lenient fixture shows that this does not force strict
// reading as a named group would.
Result<std::vector<DnsPolicy>> ParseFixture(const char* file, bool strict, const std::vector<PolicyConfig>& local) {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/internal/dnspolicy/testdata/" + file);
  // An ASSERT cannot be used in a function that returns a value, so parsing goes on after a failed
  // open. The check still matters: a missing file would otherwise look like an empty document,
  // which the lenient dialect accepts.
  EXPECT_TRUE(in.good()) << file;
  return ParseRemotePoliciesContext(Context::Background(), in, local, "", strict);
}

TEST(RemotePolicyStrict, FixtureDocument) {
  // The local rule for cdn.example (written without dots) hides the remote one.
  auto r = ParseFixture("remote_strict.txt", true, {PolicyConfig{"cdn.example", "", "", "", "remote"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<DnsPolicy>{
                    Suffix(".corp.example.", "cn"),
                    Keyword("example.com", "global"),
                    Full("login.example.net.", "global"),
                    Regexp("^ads[0-9]+\\.", "block"),
                    Keyword("tracker", "block"),
                    Suffix(".shop.example.", "cn"),
                }));
}

// Keywords keep their spelling here (Ads), and example.com:53, which strict reading refuses as an
// unknown rule type, becomes a keyword.
TEST(RemotePolicyLenient, FixtureDocument) {
  auto r = ParseFixture("remote_lenient.txt", false, {PolicyConfig{"", "", "", "video", "cn"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<DnsPolicy>{
                    Suffix(".example.com.", "global"),
                    Keyword("example.com:53", "global"),
                    Keyword("Ads", "block"),
                    Full("login.example.net.", "global"),
                    Suffix(".a.example.", "cn"),
                    Regexp("^cdn[0-9]+\\.", "global"),
                    Keyword("bare.example", "cn"),
                }));
}

// The group is given as " Remote " to show that surrounding spaces and case do not matter. The
// unknown group fails although the document's one rule is valid, and its message carries no line
// number because the setting is at fault.
TEST(RemotePolicy, DialectChoice) {
  // A default group other than auto reads the document strictly.
  auto strictByGroup = ParseText("example.com:53 group=remote\n", false, {}, " Remote ");
  ASSERT_FALSE(strictByGroup.ok());
  EXPECT_EQ(strictByGroup.error().message(), "line 1: unknown rule type \"example.com\"");
  auto badGroup = ParseText("suffix:a.example\n", false, {}, "nowhere");
  ASSERT_FALSE(badGroup.ok());
  EXPECT_EQ(badGroup.error().message(), "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
}

struct ErrorCase {
  const char* text;
  bool strict;
  const char* error;
};

TEST(RemotePolicy, Errors) {
  const ErrorCase cases[] = {
      {"# x\nsuffix:example.com group=remote extra words\n", true, "line 2: invalid policy group \"remote extra words\""},
      {"example.com:53 group=remote\n", true, "line 1: unknown rule type \"example.com\""},
      {"suffix:a.example group=media\n", true, "line 1: invalid policy group \"media\""},
      {"suffix:a.example group=\n", true, "line 1: invalid policy group \"\""},
      {"full:a.example group=media\n", false, "line 1: invalid policy group \"media\""},
      {"regexp:a group=\n", false, "line 1: invalid policy group \"\""},
      {"\n\nfull:bad_name\n", false, "line 3: invalid full domain: invalid character in DNS domain"},
      {"regexp:\n", false, "line 1: empty regular expression"},
      {"regexp:   group=remote\n", false, "line 1: empty regular expression"},
      {"regexp:(\n", false, "line 1: invalid regular expression: missing ): ("},
      {"regexp:(\n", true, "line 1: invalid regular expression: missing ): ("},
      {"suffix:\n", true, "line 1: expected non-empty suffix:, full:, regexp: or keyword: rule"},
      {"suffix:a.example group=cn\n#\nsuffix:a.example group=remote\n", true,
       "line 3: duplicate remote rule has conflicting groups"},
      {"full:a.example group=cn\nfull:A.example. group=remote\n", false,
       "line 2: duplicate remote rule has conflicting groups"},
      {"# comments only\n\n", true, "remote policy snapshot contains no rules"},
  };
  // ASSERT_FALSE ends the whole table at the first text that parses, since there is then no error
  // to read; a wrong message only marks its own case and the loop goes on.
  for (const ErrorCase& c : cases) {
    auto r = ParseText(c.text, c.strict);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(RemotePolicy, OverlongLineFailsWithCountOfRulesBefore) {
  for (bool strict : {true, false}) {
    // The prefix keyword: adds 8 bytes to 1048576 x characters, so the line is just over 1 MiB.
    // The two suffix rules before it show up in the count but are not returned.
    auto r = ParseText("suffix:a.example\nsuffix:b.example\nkeyword:" + std::string(1 << 20, 'x') + "\n", strict);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "read remote policy body: line longer than 1 MiB (parsed 2 entries before error)");
  }
}

// The same pair of suffix rules is an error in the strict dialect, and conflicting full rules are
// an error even in the lenient one.
TEST(RemotePolicy, LenientKeepsFirstOfConflictingSuffixes) {
  auto r = ParseText("suffix:a.example group=cn\nsuffix:a.example group=remote\n", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<DnsPolicy>{Suffix(".a.example.", "cn")}));
}

TEST(RemotePolicy, EmptyResults) {
  auto comments = ParseText("# only\n", false);
  ASSERT_TRUE(comments.ok());
  EXPECT_TRUE(comments->empty());
  // Every rule a duplicate of a local one: no error in either dialect.
  for (bool strict : {true, false}) {
    // The dotted and undotted spellings match as one suffix. Strict reading still succeeds, unlike
    // for a document of comments, so a rule hidden by a local one must count as present when the
    // parser decides whether the document was empty.
    auto dropped = ParseText("suffix:.corp.example.\n", strict, {PolicyConfig{"corp.example", "", "", "", ""}});
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
    EXPECT_TRUE(dropped->empty());
  }
}

// Matching ignores case for the full domain and the keyword, and the final dot of the domain. The
// surviving rule names no group and comes out as cn under the default group auto.
TEST(RemotePolicy, LocalKeysFromEveryField) {
  // A local rule with several fields hides remote rules on each of them.
  const std::vector<PolicyConfig> local{PolicyConfig{"", "Login.Example.", "^x", "ADS", ""}};
  auto r = ParseText("full:login.example\nregexp:^x\nkeyword:ads\nkeyword:other\n", true, local);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<DnsPolicy>{Keyword("other", "cn")}));
}

// Cancelling before the call makes the check ahead of the first line fire. The error is matched by
// identity, so its wording may change.
TEST(RemotePolicy, CancelledContextStops) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  std::istringstream in("suffix:a.example\n");
  auto r = ParseRemotePoliciesContext(ctx, in, {}, "", true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

// A stream buffer that yields some text and then fails, like a broken download.
class FailingBuffer : public std::streambuf {
 public:
  // The read area points straight into text_, so the string must be in place before setg and must
  // not change afterwards.
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Called once the stored text is used up. The exception's text has to reach the parser's error,
  // not merely end the input as a normal end of file would.
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  std::string text_;
};

TEST(RemotePolicy, ReadFailureNamesRulesParsed) {
  // The last rule has no newline when the stream breaks, so it is not counted: one entry, not two.
  FailingBuffer buf("suffix:a.example\nkeyword:partial");
  std::istream in(&buf);
  auto r = ParseRemotePoliciesContext(Context::Background(), in, {}, "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read remote policy body: connection reset (parsed 1 entries before error)");
}

}  // namespace
}  // namespace velora::dnspolicy

namespace velora::dnspolicy {
namespace {

// Local expressions count toward the cap of the joined list; an overflowing document
// installs nothing.
TEST(RemotePolicy, ExpressionCapCountsLocalRules) {
  const std::vector<PolicyConfig> local = {PolicyConfig{"", "", "^local", "", "local"}};
  std::string doc;
  // Builds 1023 expressions, which with the one local expression make exactly 1024. The local rule
  // uses up room but is not part of the result, hence the expected size of 1023.
  for (int i = 0; i < kMaxRegexpRules - 1; ++i) doc += "regexp:^d" + std::to_string(i) + " group=global\n";
  for (bool strict : {false, true}) {
    std::istringstream fits(doc);
    auto ok = ParseRemotePoliciesContext(Context::Background(), fits, local, "", strict);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->size(), static_cast<size_t>(kMaxRegexpRules - 1));
    std::istringstream over(doc + "# c\nregexp:^one-more group=global\n");
    auto r = ParseRemotePoliciesContext(Context::Background(), over, local, "", strict);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "line 1025: more than 1024 regexp rules");
  }
}

}  // namespace
}  // namespace velora::dnspolicy
