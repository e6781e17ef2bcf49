/*
 * Checks Endpoint with two tables, one of upstreams it must accept and one of those it must
 * refuse. Each row is built by Upstream and run through Endpoint alone, with no network use.
 * Accepted rows compare host, port and path, while refused rows compare the exact error, which
 * also fixes the order of the checks.
 */
#include "internal/dnspolicy/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace velora::dnspolicy {
namespace {

// Server name and bootstrap default to empty, which Endpoint treats as not configured, so a row
// names them only when they matter.
UpstreamConfig Upstream(std::string addr, std::string proto, std::string serverName = "",
                        std::string bootstrap = "") {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.Proto = std::move(proto);
  u.ServerName = std::move(serverName);
  u.BootstrapAddress = std::move(bootstrap);
  return u;
}

// The path is "" for host:port upstreams, since only DoH fills it.
struct Accepted {
  UpstreamConfig upstream;
  const char* host;
  int port;
  const char* path;
};

// The rows also fix less obvious rules: transport names and the URL scheme match in any letter
// case, "%20" stays escaped in the path, IPv6 hosts lose their brackets, and a port written "+53"
// is read as 53.
TEST(Endpoint, Accepts) {
  const Accepted cases[] = {
      {Upstream("https://1.1.1.1", "HTTPS"), "1.1.1.1", 443, "/dns-query"},
      {Upstream("https://dns.example/", "doh"), "dns.example", 443, "/"},
      {Upstream("HTTPS://dns.example:8443/custom/path%20x", "doh"), "dns.example", 8443, "/custom/path%20x"},
      {Upstream("https://[2606:4700::1111]/dns-query", "doh"), "2606:4700::1111", 443, "/dns-query"},
      {Upstream("8.8.8.8:53", "udp"), "8.8.8.8", 53, ""},
      {Upstream("8.8.8.8:53", ""), "8.8.8.8", 53, ""},
      {Upstream("[2001:4860:4860::8888]:853", "DoT", "dns.google", "8.8.8.8"), "2001:4860:4860::8888", 853, ""},
      {Upstream("dns.example:853", "tls", "dns.example", "9.9.9.9"), "dns.example", 853, ""},
      {Upstream("resolver:+53", "tcp"), "resolver", 53, ""},
  };
  for (const Accepted& c : cases) {
    auto r = Endpoint(c.upstream);
    // Must stop the test on failure, because the lines below read fields that only a successful
    // result has.
    ASSERT_TRUE(r.ok()) << c.upstream.Addr << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.upstream.Addr;
    EXPECT_EQ(r->port, c.port) << c.upstream.Addr;
    EXPECT_EQ(r->path, c.path) << c.upstream.Addr;
  }
}

// One upstream and the sentinel error it must produce.
struct Refused {
  UpstreamConfig upstream;
  Error error;
};

TEST(Endpoint, Refuses) {
  // One character over the 253 allowed for a host name.
  const std::string long254(254, 'a');
  const Refused cases[] = {
      {Upstream("8.8.8.8:53", "udp", "bad name"), kErrInvalidDnsServerName},
      {Upstream("8.8.8.8:53", "udp", long254), kErrInvalidDnsServerName},
      {Upstream("8.8.8.8:53", "udp", "a/b"), kErrInvalidDnsServerName},
      {Upstream("8.8.8.8:53", "udp", "", "dns.example"), kErrInvalidDnsBootstrap},
      {Upstream("8.8.8.8:53", "udp", "", "224.0.0.1"), kErrInvalidDnsBootstrap},
      {Upstream("8.8.8.8:53", "udp", "", "::"), kErrInvalidDnsBootstrap},
      {Upstream("8.8.8.8:53", "quic"), kErrUnsupportedDnsTransport},
      {Upstream("https://1.1.1.1/dns-query?dns=x", "doh"), kErrInvalidDohUrl},
      {Upstream("https://1.1.1.1/dns-query#frag", "doh"), kErrInvalidDohUrl},
      {Upstream("https://user:pw@1.1.1.1/dns-query", "doh"), kErrInvalidDohUrl},
      {Upstream("http://1.1.1.1/dns-query", "doh"), kErrInvalidDohUrl},
      {Upstream("1.1.1.1/dns-query", "https"), kErrInvalidDohUrl},
      {Upstream("https:///dns-query", "doh"), kErrInvalidDohUrl},
      {Upstream("1.1.1.1", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("1.1.1.1:", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("1.1.1.1:0", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("1.1.1.1:65536", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("1.1.1.1:dns", "udp"), kErrInvalidDnsEndpoint},
      {Upstream(":53", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("2001:db8::1:53", "udp"), kErrInvalidDnsEndpoint},
      {Upstream("a b:53", "tcp"), kErrInvalidDnsEndpoint},
      {Upstream("224.0.0.1:53", "udp"), kErrUnsupportedDnsAddress},
      {Upstream("224.0.0.1:0", "udp"), kErrUnsupportedDnsAddress},
      {Upstream("[::]:53", "tcp"), kErrUnsupportedDnsAddress},
      {Upstream("https://[ff02::1]/dns-query", "doh"), kErrUnsupportedDnsAddress},
  };
  for (const Refused& c : cases) {
    auto r = Endpoint(c.upstream);
    ASSERT_FALSE(r.ok()) << c.upstream.Addr << " proto " << c.upstream.Proto;
    // Does not stop the test, so one run lists every row that gives the wrong error.
    EXPECT_TRUE(r.error() == c.error) << c.upstream.Addr << ": got " << r.error().message() << ", want "
                                      << c.error.message();
  }
}

}  // namespace
}  // namespace velora::dnspolicy
