// The feed's body reader, resolver order and merge, with fake attempts.
#include "desktop/network/routefeed/route_feed.h"

#include <gtest/gtest.h>

#include "desktop/network/physical/physical_binding.h"

namespace velora {
namespace {

// Passes the chunks through one reader, so a line cut between two of them must be joined by the
// reader itself. A Write error returns before Finish, and callers see both kinds of failure as the
// same Result.
Result<std::vector<std::string>> Read(const std::vector<std::string>& chunks) {
  RouteFeedReader reader;
  for (const std::string& c : chunks) {
    if (Error err = reader.Write(c)) return err;
  }
  return reader.Finish();
}

TEST(RouteFeedReaderTest, LinesAcrossChunksAndLimits) {
  auto entries = Read({"# comment\n\n10.0.0.0/8\n  192.168.", "0.0/16  \r\n10.0.0.0/8\nlast"});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "last"}));

  const std::string exact(kRouteFeedMaxLine, 'a');
  // A line of exactly kRouteFeedMaxLine characters passes even when split, so the line end doesn't
  // count towards the limit.
  EXPECT_TRUE(Read({exact.substr(0, 100), exact.substr(100) + "\n"}).ok());
  EXPECT_TRUE(Read({exact + "a\n"}).error().Is(kErrRouteFeedLineTooLong));
  EXPECT_TRUE(Read({exact, "a"}).error().Is(kErrRouteFeedLineTooLong));  // without a line end

  std::string body;
  while (body.size() < kRouteFeedMaxBody) body += "10.1.2.3/32\n";
  // Each added line has 12 bytes, so the loop can overshoot by up to 11. Cutting back makes the
  // body exactly the maximum, and one more byte must then fail.
  body.resize(kRouteFeedMaxBody);
  EXPECT_TRUE(Read({body}).ok());
  EXPECT_TRUE(Read({body, "\n"}).error().Is(kErrRouteFeedTooLarge));
}

TEST(RouteFeedTest, MergeKeepsOrderAndAddsOnlyNewEntries) {
  std::vector<std::string> routes = {"10.0.0.0/8"};
  mergeExcludeRoutes(routes, {"10.0.0.0/8", "192.168.0.0/16", "192.168.0.0/16"});
  EXPECT_EQ(routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
}

class FetchRouteFeedTest : public ::testing::Test {
 protected:
  // The server list outlives a test, so the fixture puts the old one back for the tests that
  // follow.
  void SetUp() override { saved_ = BootstrapDNSServers(); }
  void TearDown() override { SetBootstrapDNSServers(saved_); }
  std::vector<std::string> saved_;
};

TEST_F(FetchRouteFeedTest, TriesTheUplinkResolverThenEachBootstrapServer) {
  SetBootstrapDNSServers({"b1:53", "b2:53"});
  std::vector<std::string> asked;
  auto failing = [&](const Ctx&, const std::string& dns) -> Result<std::vector<std::string>> {
    asked.push_back(dns);
    return Error::New("failed via " + (dns.empty() ? std::string("system") : dns));
  };
  auto result = fetchRouteFeed(Context::Background(), failing);
  EXPECT_EQ(asked, (std::vector<std::string>{"", "b1:53", "b2:53"}));
  // Only the last bootstrap failure is quoted; the one from b1 is dropped.
  EXPECT_EQ(result.error().message(),
            "interface/system resolver failed: failed via system; bootstrap DNS fallback failed: failed via b2:53");

  asked.clear();
  result = fetchRouteFeed(Context::Background(), [&](const Ctx& c, const std::string& dns) {
    // This branch returns without recording b1, so asked holds the first attempt alone. The
    // missing b2 shows that the first success ends the search.
    if (dns == "b1:53") return Result<std::vector<std::string>>(std::vector<std::string>{"x"});
    return failing(c, dns);
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(asked, (std::vector<std::string>{""}));

  SetBootstrapDNSServers({});
  // Without bootstrap servers there is no second stage, and the first error comes back without a
  // prefix.
  EXPECT_EQ(fetchRouteFeed(Context::Background(), failing).error().message(), "failed via system");

  // A context that ends during an attempt ends the feed with its own error.
  auto ctx = Context::WithCancel(Context::Background());
  SetBootstrapDNSServers({"b1:53"});
  asked.clear();
  result = fetchRouteFeed(ctx, [&](const Ctx& c, const std::string& dns) {
    // The attempt still returns its own failure, yet the context's error must win and b1 must not
    // be asked.
    ctx->Cancel();
    return failing(c, dns);
  });
  EXPECT_TRUE(result.error().Is(kErrCanceled));
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(FetchRouteFeedTest, LoadWithoutAddressOrWithEndedContext) {
  Config config;
  config.ExcludeRoutes = {"1.1.1.1/32"};
  EXPECT_TRUE(loadRemoteExcludeRoutesContext(config, Context::Background()).ok());
  config.ExcludeRoutesURL = "http://127.0.0.1:1/feed";
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_TRUE(loadRemoteExcludeRoutesContext(config, ctx).Is(kErrCanceled));
  // The failed load leaves the configured routes as they were.
  EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"1.1.1.1/32"});
}

}  // namespace
}  // namespace velora
