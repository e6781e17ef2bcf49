// The feed over the pinned uplink, against the test's HTTP server and DNS responders in
// the far namespace; and an https feed redirecting to http on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/network/physical/uplink_lab_test_util.h"
#include "desktop/network/routefeed/route_feed.h"
#include "testsupport/tls_test_server.h"

namespace velora {
namespace {

using testsupport::TestHttpServer;
using uplinklab::kServiceIP;

// Loads run inside the client namespace, where the resolvers and the HTTP server are reachable
// only across the two uplinks.
class RouteFeedUplinkTest : public uplinklab::UplinkLab {
 protected:
  // A configuration pinned to the second uplink, naming the feed at `host`.
  Config FeedConfig(const std::string& host, const std::string& path = "/feed") {
    Config c;
    c.PhysicalInterface = GUIDOf("up1");
    c.ExcludeRoutesURL = "http://" + host + ":" + std::to_string(http_->port()) + path;
    // One route is present beforehand, so the tests can see both duplicate handling and that a
    // failed load changes nothing.
    c.ExcludeRoutes = {"10.0.0.0/8"};
    return c;
  }
  Error Load(Config& config, const Ctx& ctx = Context::Background()) {
    // Stays in place if the function never runs inside the namespace, so a broken setup cannot
    // look like success.
    Error err = Error::New("not run");
    InClient([&] { err = loadRemoteExcludeRoutesContext(config, ctx); });
    return err;
  }
};

TEST_F(RouteFeedUplinkTest, MergesTheFeedDownloadedOverThePinnedUplink) {
  StartServers(
      [](const std::string&, int) {
        return TestHttpServer::Response("200 OK", "# comment\n\n10.0.0.0/8\n  192.168.0.0/16  \n10.0.0.0/8\n");
      },
      {{{"feed.test", kServiceIP}}});
  Config config = FeedConfig("feed.test");
  ASSERT_TRUE(Load(config).ok());
  EXPECT_EQ(config.ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  // Both the HTTP connection and the DNS query must come from up1's address.
  EXPECT_EQ(http_->peers(), std::vector<std::string>{"10.82.0.2"});
  EXPECT_EQ(dns_[0]->peers().front(), "10.82.0.2");
}

TEST_F(RouteFeedUplinkTest, NotFoundThenTheNextResolver) {
  StartServers(
      [](const std::string&, int n) {
        // The first request for a path gets 404 and later ones 200, so the system resolver's
        // attempt fails on its status although its lookup worked, and the first bootstrap server's
        // attempt succeeds.
        return n == 0 ? TestHttpServer::Response("404 Not Found", "") : TestHttpServer::Response("200 OK", "1.2.3.0/24\n");
      },
      {{{"feed.test", kServiceIP}}, {{"feed.test", kServiceIP}}});
  Config config = FeedConfig("feed.test");
  ASSERT_TRUE(Load(config).ok());
  EXPECT_EQ(config.ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "1.2.3.0/24"}));
  EXPECT_EQ(dns_[1]->peers().size(), 2u);  // the first bootstrap server answered the second attempt

  Result<std::vector<std::string>> attempt = Error::New("not run");
  InClient([&] {
    attempt = fetchExcludeRoutesViaDNSContext(config, Context::Background(), config.ExcludeRoutesURL, "");
  });
  ASSERT_TRUE(attempt.ok());  // the path answers now; a fresh path answers 404 once
  // A path not requested before gets the 404 again, and a single attempt has no fallback to hide
  // it, so the exact error text can be compared.
  const std::string missing = "http://feed.test:" + std::to_string(http_->port()) + "/missing";
  InClient([&] { attempt = fetchExcludeRoutesViaDNSContext(config, Context::Background(), missing, ""); });
  EXPECT_EQ(attempt.error().message(), "HTTP " + missing + " via DNS interface/system returned 404 Not Found");
}

// Responder 0 has no names and responder 1 knows the host, so the lookup itself fails on the first
// attempt, unlike the 404 case above.
TEST_F(RouteFeedUplinkTest, UplinkLookupFailsAndTheFirstBootstrapServerAnswers) {
  StartServers([](const std::string&, int) { return TestHttpServer::Response("200 OK", "5.6.7.0/24\n"); },
               {{}, {{"boot.test", kServiceIP}}});
  Config config = FeedConfig("boot.test");
  ASSERT_TRUE(Load(config).ok());
  EXPECT_EQ(config.ExcludeRoutes.back(), "5.6.7.0/24");
  EXPECT_FALSE(dns_[0]->peers().empty());  // asked first, knew nothing
  // The second bootstrap server is never asked, because the first success ends the loop.
  EXPECT_TRUE(dns_[2]->peers().empty());
}

TEST_F(RouteFeedUplinkTest, AllFiveResolversFail) {
  // The empty record list is extended to five, so all the responders run but know no names.
  StartServers([](const std::string&, int) { return TestHttpServer::Response("200 OK", ""); }, {});
  Config config = FeedConfig("nowhere.test");
  const Error err = Load(config);
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(err.message().rfind("Failed to fetch exclude routes from " + config.ExcludeRoutesURL + ": ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("interface/system resolver failed: HTTP GET"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("bootstrap DNS fallback failed: HTTP GET " + config.ExcludeRoutesURL +
                               " via DNS 10.90.0.5:53"),
            std::string::npos)
      << err.message();
  for (auto& r : dns_) EXPECT_FALSE(r->peers().empty());
  // Without an address nothing may be sent, so the HTTP server must have seen no connection.
  EXPECT_TRUE(http_->peers().empty());
  EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(RouteFeedUplinkTest, CancellationEndsAStalledDownload) {
  StartServers([](const std::string&, int) { return std::string(); }, {{{"feed.test", kServiceIP}}});
  Config config = FeedConfig("feed.test");
  auto ctx = Context::WithCancel(Context::Background());
  // Cancels only after the server has seen a connection, so the cancellation hits a download in
  // progress and not the checks made before it.
  std::thread canceller([&] {
    http_->WaitPeers(1);
    ctx->Cancel();
  });
  const Error err = Load(config, ctx);
  canceller.join();
  // The context's own error must come through, not the translated download failure.
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  EXPECT_EQ(http_->peers().size(), 1u);  // no further resolver was tried
}

TEST_F(RouteFeedUplinkTest, OversizedBodyAndLineFailTheRead) {
  // Each line is 12 bytes, so the loop stops at 349526 lines, or 4194312 bytes: 8 more than the
  // limit of 4194304.
  std::string big;
  while (big.size() <= kRouteFeedMaxBody) big += "10.1.2.3/32\n";
  StartServers(
      [&](const std::string& path, int) {
        // The other path sends one line of 65537 bytes without a line end, one byte over the line
        // limit.
        return TestHttpServer::Response("200 OK", path == "/big" ? big : std::string(kRouteFeedMaxLine + 1, '1'));
      },
      {{{"feed.test", kServiceIP}}});
  // Without bootstrap servers the system resolver's error is returned as it is, so the whole
  // message can be compared. The fixture's teardown restores the list.
  SetBootstrapDNSServers({});
  for (const auto& [path, cause] : {std::pair{"/big", "exclude routes feed exceeds 4 MiB"},
                                    std::pair{"/line", "exclude routes feed line exceeds 64 KiB"}}) {
    Config config = FeedConfig("feed.test", path);
    const Error err = Load(config);
    // Two texts are nested here: the loader's outer one and the attempt's own for a body that
    // could not be read.
    EXPECT_EQ(err.message(), "Failed to fetch exclude routes from " + config.ExcludeRoutesURL +
                                 ": Failed to read exclude routes from " + config.ExcludeRoutesURL + ": " + cause);
    EXPECT_EQ(config.ExcludeRoutes, std::vector<std::string>{"10.0.0.0/8"});
  }
}

// Runs on loopback without the namespace fixture, so it needs no root, and calls a single attempt
// directly so that no other resolver is tried.
TEST(RouteFeedRedirectTest, HttpsFeedRedirectingToHttpIsRefused) {
  tunneltest::TestPki pki;
  tunneltest::ScriptedSstpServer server(pki, [](tunneltest::ServerConn& conn, int) {
    std::string head;
    if (!conn.ReadRequestHead(&head)) return;
    conn.WriteText(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/feed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // The setting is process-wide, so it is cleared right after the call and before the assertions,
  // which could leave the test early.
  SetRouteFeedCAFile(pki.ca_file());
  Config config;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/feed";
  auto result = fetchExcludeRoutesViaDNSContext(config, Context::Background(), url, "");
  SetRouteFeedCAFile("");
  ASSERT_FALSE(result.ok());
  // The error is wrapped with the request text, so it is matched through its cause and not by
  // comparing messages.
  EXPECT_TRUE(result.error().Is(kErrRouteFeedInsecureRedirect)) << result.error().message();
  // One connection means that the refusal ended the attempt without a retry.
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace velora
