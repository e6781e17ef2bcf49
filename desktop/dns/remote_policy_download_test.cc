// The rules download against a local https server, with test resolvers standing in for
// the bootstrap list.
#include "desktop/dns/remote_policy_download.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/dns/dns_proxy_test_util.h"
#include "desktop/network/physical/uplink_http_get.h"
#include "testsupport/tls_test_server.h"
#include "internal/dnspolicy/dns_servers_test_util.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using dnspolicy::testing::LoopbackServer;
using dnstest::Bytes;

// Answers A for "localhost" with 127.0.0.1 when `knows`, else NXDOMAIN; AAAA empty.
std::unique_ptr<LoopbackServer> Resolver(bool knows) {
  // The type is read from the end of the query: the last four bytes are type and class, so
  // q[q.size() - 3] is the low byte of the type, 1 for A. This works only while the query ends
  // with its question and carries no additional record.
  return LoopbackServer::Udp([knows](const Bytes& q) {
    const bool isA = q.size() > 4 && q[q.size() - 3] == 1;
    if (knows && isA) {
      const uint8_t ip[4] = {127, 0, 0, 1};
      return std::vector<Bytes>{dnstest::AnswerA(q, ip)};
    }
    // The other answers are the query echoed with new flags, which keeps its ID and question. 0x81
    // marks a response with recursion desired; 0x80 is no error, so AAAA gets an empty success,
    // and 0x83 is NXDOMAIN.
    Bytes out = q;
    out[2] = 0x81;
    out[3] = knows ? 0x80 : 0x83;
    return std::vector<Bytes>{out};
  });
}

// `extra` is pasted in as it stands, so a header in it must end with its own CRLF. Connection:
// close keeps one connection from serving two requests, which the tests rely on when they count
// connections.
std::string Reply(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// Serve has to run before Section, which reads the server's port. The URL names localhost, so a
// download depends on the answer of the test resolver.
class RemotePolicyDownloadTest : public ::testing::Test {
 protected:
  // An https server answering every request with `reply`.
  void Serve(std::string reply) {
    server_ = std::make_unique<tunneltest::ScriptedSstpServer>(pki_, [reply](tunneltest::ServerConn& conn, int) {
      std::string head;
      if (conn.ReadRequestHead(&head)) conn.WriteText(reply);
    });
  }
  // `userinfo` goes in as written and must bring its own "@", as in "user:pa55word@".
  DnsProxyConfig Section(const std::string& pathAndQuery = "/rules.txt", const std::string& userinfo = "") {
    DnsProxyConfig s = DefaultDnsProxyConfig();
    s.PoliciesURL = "https://" + userinfo + "localhost:" + std::to_string(server_->port()) + pathAndQuery;
    s.Policies = {{"local.test", "", "", "", "cn"}};
    return s;
  }
  RemotePolicyDownloadOptions Options(const std::vector<std::string>& resolvers) {
    RemotePolicyDownloadOptions o;
    o.caFile = pki_.ca_file();
    o.resolvers = [resolvers] { return resolvers; };
    return o;
  }

  tunneltest::TestPki pki_;
  std::unique_ptr<tunneltest::ScriptedSstpServer> server_;
};

TEST_F(RemotePolicyDownloadTest, LaterResolverSucceedsAfterEarlierOnesFail) {
  Serve(Reply("200 OK", "# rules\nsuffix:example.org group=remote\nkeyword:ads group=block\n"));
  auto unknowing = Resolver(false);
  auto knowing = Resolver(true);
  auto rules = loadRemotePoliciesContext(Context::Background(), Section(),
                                         Options({unknowing->addr(), unknowing->addr(), knowing->addr()}));
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Suffix, ".example.org.");
  EXPECT_EQ((*rules)[0].Group, "global");
  // The first two attempts got NXDOMAIN and had no address to connect to; only the third reached
  // the server.
  EXPECT_EQ(server_->accepted(), 1);
}

TEST_F(RemotePolicyDownloadTest, NotFoundIsTriedOncePerResolverAndNamesThemAll) {
  Serve(Reply("404 Not Found", "gone"));
  auto a = Resolver(true);
  auto b = Resolver(true);
  // Repeating a and b shows that duplicates are kept: four entries give four requests, and the
  // error carries the list in full with the last attempt's failure, via list[3].
  const std::vector<std::string> list = {a->addr(), b->addr(), a->addr(), b->addr()};
  const DnsProxyConfig section = Section();
  auto rules = loadRemotePoliciesContext(Context::Background(), section, Options(list));
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message(), Sprintf("all bootstrap DNS servers failed ([%s %s %s %s]): HTTP %s via DNS %s "
                                             "returned 404 Not Found",
                                             list[0], list[1], list[2], list[3], section.PoliciesURL, list[3]));
  EXPECT_EQ(server_->accepted(), 4);

  // A cancelled download tries no further resolver.
  Ctx ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_TRUE(loadRemotePoliciesContext(ctx, section, Options(list)).error().Is(kErrCanceled));
  EXPECT_EQ(server_->accepted(), 4);
}

TEST_F(RemotePolicyDownloadTest, RedirectLeavingHttpsIsRefused) {
  Serve(Reply("302 Found", "", "Location: http://localhost:1/rules.txt\r\n"));
  auto r = Resolver(true);
  auto rules = loadRemotePoliciesViaDNSContext(Context::Background(), Section(), r->addr(), Options({}));
  ASSERT_FALSE(rules.ok());
  EXPECT_TRUE(rules.error().Is(kErrInsecureRedirect)) << rules.error().message();
  EXPECT_EQ(server_->accepted(), 1);
}

TEST_F(RemotePolicyDownloadTest, BrokenDocumentFailsAsParseError) {
  Serve(Reply("200 OK", "regexp:([ group=remote\n"));
  auto r = Resolver(true);
  auto rules = loadRemotePoliciesViaDNSContext(Context::Background(), Section(), r->addr(), Options({}));
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message().rfind("parse remote policies from https://localhost:", 0), 0u)
      << rules.error().message();
}

TEST_F(RemotePolicyDownloadTest, CredentialsNeverReachLogsOrErrors) {
  Serve(Reply("404 Not Found", ""));
  auto r = Resolver(true);
  DnsProxyConfig section = Section("/rules.txt?token=s3cr3t-token", "user:pa55word@");
  section.LocalUpstreams = {{"", "", "127.0.0.1:9", "udp", 5, ""}};
  section.Listen = "127.0.0.1:0";
  // The proxy may log from its own threads while the test reads `lines`, so both sides take mu.
  std::mutex mu;
  std::vector<std::string> lines;
  DnsProxyOptions options;
  options.remotePolicies = HttpRemotePolicyLoader(Options({r->addr()}));
  DnsProxy proxy(section, [&](std::string_view f, std::span<const FmtArg> a) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(FormatArgs(f, a));
  }, options);
  ASSERT_FALSE(proxy.Start());
  proxy.LoadRemotePoliciesAfterHealthCheck();
  auto failed = [&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find("load remote policies failed") != std::string::npos) return true;
    }
    return false;
  };
  // Waits up to about 5 seconds, 500 rounds of 10 ms, for the load to fail in the background.
  for (int i = 0; i < 500 && !failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(failed());
  // Stop comes before mu is taken, since a message logged while stopping needs the same mutex, and
  // such messages are checked too.
  proxy.Stop();
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& line : lines) {
    // Plain substrings are searched, so a message that merely contains the word user or token
    // fails as well.
    for (const char* secret : {"pa55word", "user", "s3cr3t", "token"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace velora
