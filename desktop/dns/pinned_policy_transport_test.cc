// The strict full tunnel's rules download over the pinned transport, against the HTTPS
// service double on 127.0.0.1.
#include "desktop/dns/pinned_policy_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/dns/remote_policy_download.h"
#include "desktop/dns/remote_policy_url.h"
#include "desktop/foundation/logger.h"
#include "testsupport/https_service_double.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

DnsProxyConfig PinnedSection(const std::string& url) {
  DnsProxyConfig s = DefaultDnsProxyConfig();
  s.Enabled = true;
  s.strictFullTunnel = true;
  s.PoliciesURL = url;
  s.policyFetchHost = "localhost";
  s.policyFetchIPs = {"127.0.0.1"};
  s.policyFetchBindAddr = "127.0.0.1";
  return s;
}

// Two stages are covered: the table holds sections that For accepts and Resolve judges, and the
// lines after it hold those that For itself refuses. The mixed-case host in the URL shows that
// case doesn't matter there.
TEST(PinnedPolicyTransport, RefusesAnythingButThePreparedEndpoint) {
  const std::string url = "https://LocalHost:8443/rules.txt";
  struct Case {
    std::string label;
    std::function<void(DnsProxyConfig&)> change;
    std::string host;
    std::string want;
  };
  // An empty want means that Resolve must succeed. Both IPv6 cases keep the default IPv4 source or
  // pin on the other side, so each reaches a different check.
  const std::vector<Case> cases = {
      {"prepared", [](DnsProxyConfig&) {}, "localhost", ""},
      {"another host", [](DnsProxyConfig&) {}, "rules.example.com", "DNS policy dial left the prepared endpoint"},
      {"multicast pin", [](DnsProxyConfig& s) { s.policyFetchIPs = {"224.0.0.1"}; }, "localhost",
       "invalid pinned DNS policy address"},
      {"mapped pin", [](DnsProxyConfig& s) { s.policyFetchIPs = {"::ffff:127.0.0.1"}; }, "localhost",
       "invalid pinned DNS policy address"},
      {"IPv6 pin without adapter", [](DnsProxyConfig& s) { s.policyFetchIPs = {"2001:db8::7"}; }, "localhost",
       "IPv6 policy feed lacks physical interface or source"},
      {"IPv4 pin from an IPv6 source", [](DnsProxyConfig& s) { s.policyFetchBindAddr = "2001:db8::2"; }, "localhost",
       "DNS policy source and target families differ"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's change can't leak into the next.
    DnsProxyConfig section = PinnedSection(url);
    c.change(section);
    Result<PinnedPolicyTransport> transport = PinnedPolicyTransport::For(section, url);
    // A refusal already in For would make the Resolve check below meaningless, so it ends the
    // test.
    ASSERT_TRUE(transport.ok()) << c.label << ": " << transport.error().message();
    Result<std::vector<std::string>> addresses = transport->Resolve(c.host);
    EXPECT_EQ(addresses.ok() ? "" : addresses.error().message(), c.want) << c.label;
  }
  DnsProxyConfig section = PinnedSection(url);
  // The section is still valid here; only the URL names a host other than policyFetchHost.
  EXPECT_EQ(PinnedPolicyTransport::For(section, "https://other.example.com/rules.txt").error().message(),
            "DNS policies endpoint has no prepared physical route");
  // With the right host but no pins, For gives the same error as for a wrong host.
  section.policyFetchIPs.clear();
  EXPECT_EQ(PinnedPolicyTransport::For(section, url).error().message(),
            "DNS policies endpoint has no prepared physical route");
  section = PinnedSection(url);
  section.policyFetchBindAddr = "0.0.0.0";
  EXPECT_EQ(PinnedPolicyTransport::For(section, url).error().message(), "DNS policies physical source is invalid");
}

// Runs the whole download, TLS included, against a local HTTPS service whose certificate authority
// is made for the test.
class StrictDownloadTest : public ::testing::Test {
 protected:
  RemotePolicyDownloadOptions Options() {
    RemotePolicyDownloadOptions o;
    // Makes the download accept the certificate of the service double.
    o.caFile = pki_.ca_file();
    // No resolver may be asked in the strict state.
    o.resolvers = [] {
      // Reports a failure on the spot, even if the download would go on to succeed without a
      // resolver.
      ADD_FAILURE() << "a resolver was asked";
      return std::vector<std::string>{};
    };
    return o;
  }
  // The URL uses the name localhost, not the address, so that the connection must go through the
  // pinned host lookup.
  std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(service_.port()) + path; }

  // Declared before service_, which is constructed from it and destroyed first.
  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
};

TEST_F(StrictDownloadTest, OneAttemptOverThePinnedAddresses) {
  service_.Handle("GET", "/rules.txt", [](const testsupport::HttpsRequest&) {
    testsupport::HttpsReply reply;
    reply.body = "suffix:example.org group=remote\n";
    return reply;
  });
  auto rules = loadRemotePoliciesContext(Context::Background(), PinnedSection(Url("/rules.txt")), Options());
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_NE((*rules)[0].Suffix.find("example.org"), std::string::npos);
}

// The first request succeeds and is answered with a redirect; the second host is then refused by
// Resolve before any connection to it is made.
TEST_F(StrictDownloadTest, ARedirectToAnotherHostFailsAtTheDial) {
  service_.Handle("GET", "/rules.txt", [this](const testsupport::HttpsRequest&) {
    testsupport::HttpsReply reply;
    reply.status = 302;
    // The port is that of the same service, so only the host name differs from the prepared
    // endpoint.
    reply.headers.emplace_back("Location",
                               "https://enroll.velora.test:" + std::to_string(service_.port()) + "/rules.txt");
    return reply;
  });
  auto rules = loadRemotePoliciesContext(Context::Background(), PinnedSection(Url("/rules.txt")), Options());
  ASSERT_FALSE(rules.ok());
  // An exact comparison: the dial error must come through the download without added text.
  EXPECT_EQ(rules.error().message(), "DNS policy dial left the prepared endpoint");
  // One request shows that the first host was reached and that strict mode made no second attempt.
  EXPECT_EQ(service_.count("/rules.txt"), 1u);
}

// Checks the parser and the label together, since the label must be fit to print even for a URL
// that the parser refuses.
TEST(RemotePolicyUrl, HostsAndLabels) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::string label;
  };
  // Labels drop the query, fragment and credentials and lower the host. Credentials, even an empty
  // user before the @, make the URL invalid but still leave a label; a wrong scheme or a missing
  // host gives the fixed text.
  const std::vector<Case> cases = {
      {"https://Rules.Example.com:8443/a/b.txt?key=secret#frag", true, "rules.example.com",
       "https://rules.example.com:8443/a/b.txt"},
      {"HTTP://[2001:db8::1]/r", true, "2001:db8::1", "http://[2001:db8::1]/r"},
      {"https://user:pw@rules.example.com/r", false, "", "https://rules.example.com/r"},
      {"https://@rules.example.com/r", false, "", "https://rules.example.com/r"},
      {"ftp://rules.example.com/r", false, "", "[invalid URL]"},
      {"https:///r", false, "", "[invalid URL]"},
  };
  for (const Case& c : cases) {
    std::optional<RemotePolicyUrl> parsed = ParseRemotePolicyUrl(c.url);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.host) << c.url;
    }
    EXPECT_EQ(RemotePolicyUrlLabel(c.url), c.label) << c.url;
  }
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// A plain-http server on 127.0.0.1 answering every request with 404 until stopped.
class PlainHttpNotFound {
 public:
  // The thread starts in the constructor body, when all members, stop_ included, are initialised.
  PlainHttpNotFound() : listener_(testsupport::LoopbackSocket::Listen()) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = testsupport::AcceptConnection(listener_.fd());
        // Tested after accept returns, because the connection made by the destructor is what ends
        // the wait.
        if (fd < 0 || stop_) {
          testsupport::CloseConnection(fd);
          return;
        }
        char buf[4096];
        testsupport::ReceiveBytes(fd, buf, sizeof buf);
        const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        testsupport::SendBytes(fd, reply.data(), reply.size());
        testsupport::CloseConnection(fd);
      }
    });
  }
  // stop_ is set before the connection is made. The other way round, the thread could answer that
  // connection as a normal one and block in accept again, and join would hang.
  ~PlainHttpNotFound() {
    stop_ = true;
    testsupport::CloseConnection(testsupport::ConnectLoopback(listener_.port()));
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  testsupport::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Follows a failing download over several resolvers: the warning count, its text and the absence
// of the query's secret from the error are what matter.
TEST(RemotePolicyDownload, PlainHttpWarnsOncePerDownloadNamingTheHost) {
  PlainHttpNotFound server;
  std::mutex mu;
  std::vector<std::string> warnings;
  GetGlobalLogger()->SetSink([&](std::string_view level, std::string_view line) {
    // The sink and the checks at the end share warnings under this lock.
    std::lock_guard<std::mutex> lock(mu);
    if (level == "warn") warnings.emplace_back(line);
  });
  DnsProxyConfig section = DefaultDnsProxyConfig();
  // The key in the query is there to be searched for in the error later.
  section.PoliciesURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/rules.txt?key=secret";
  RemotePolicyDownloadOptions options;
  // Two attempts (a literal host asks neither resolver), one warning.
  options.resolvers = [] { return std::vector<std::string>{"127.0.0.1:9", "127.0.0.1:10"}; };
  auto rules = loadRemotePoliciesContext(Context::Background(), section, options);
  // The sink refers to locals of this test, so it is removed before the first assertion that can
  // return early.
  GetGlobalLogger()->SetSink(nullptr);
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.error().message().find("secret"), std::string::npos) << rules.error().message();
  std::lock_guard<std::mutex> lock(mu);
  // Each of the two attempts sends a plain-http request, and they share one DownloadState, so a
  // second warning would mean that the state was lost between them.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[CONFIG]"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("DNS policies host 127.0.0.1 is reached over plain http"), std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace velora
