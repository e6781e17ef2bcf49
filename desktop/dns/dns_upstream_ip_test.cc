/*
 * Pins down which upstream settings yield a literal address and which error the others give. One
 * table feeds single upstreams to the parser; a second test runs a mixed list through the
 * collecting function to check skipping, order and duplicates. Everything works on text alone, so
 * names such as dns.example are never looked up.
 */
#include "desktop/dns/dns_upstream_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

// The two dns.example rows differ only in the bootstrap address: with it the name is acceptable,
// without it the same upstream fails. The "quic" row has a valid address and port, so its error
// can come only from the transport.
TEST(DnsUpstreamIPTest, AddressOrError) {
  struct Case {
    const char* addr;
    const char* proto;
    const char* bootstrap;
    // One field serves both outcomes because no error text could be mistaken for an address.
    std::string want;  // address text, or the error text
  };
  const std::vector<Case> cases = {
      {"223.5.5.5:53", "udp", "", "223.5.5.5"},
      {"223.5.5.5:53", "", "", "223.5.5.5"},
      {"[2400:3200::1]:53", "TCP", "", "2400:3200::1"},
      {"[fe80::1%eth0]:53", "udp", "", "fe80::1%eth0"},
      {"8.8.8.8", "udp", "", "DNS upstream requires an IP address and port"},
      {"8.8.8.8:", "udp", "", "DNS upstream requires an IP address and port"},
      {"dns.example:853", "dot", "9.9.9.9", "9.9.9.9"},
      {"dns.example:853", "dot", "", "advanced DNS upstream requires an explicit IP address"},
      {"https://1.1.1.1/dns-query", "doh", "", "1.1.1.1"},
      {"HTTPS://[2606:4700::1111]:443/dns-query", "https", "", "2606:4700::1111"},
      {"http://1.1.1.1/dns-query", "doh", "", "invalid DNS over HTTPS upstream"},
      {"https://user:pw@1.1.1.1/dns-query", "doh", "", "invalid DNS over HTTPS upstream"},
      {"not a url", "doh", "", "invalid DNS over HTTPS upstream"},
      {"https://doh.example/dns-query", "doh", "8.8.4.4", "8.8.4.4"},
      {"[::ffff:1.1.1.1]:53", "udp", "", "advanced DNS upstream requires an explicit IP address"},
      {"224.0.0.251:5353", "udp", "", "advanced DNS upstream requires an explicit IP address"},
      {"0.0.0.0:53", "udp", "", "advanced DNS upstream requires an explicit IP address"},
      {"[::]:53", "udp", "", "advanced DNS upstream requires an explicit IP address"},
      {"1.2.3.4:53", "quic", "", "unsupported_dns_transport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " / " + c.proto);
    UpstreamConfig u;
    u.Addr = c.addr;
    u.Proto = c.proto;
    u.BootstrapAddress = c.bootstrap;
    auto got = dnsUpstreamIP(u);
    // Comparing formatted text also checks that the zone survives, as in fe80::1%eth0.
    EXPECT_EQ(got.ok() ? netaddr::FormatIPAddr(*got) : got.error().message(), c.want);
  }
}

// The defaults describe plain UDP without a bootstrap address, so a call spells out only what
// differs.
UpstreamConfig Local(std::string addr, std::string proto = "udp", std::string bootstrap = "") {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.Proto = std::move(proto);
  u.BootstrapAddress = std::move(bootstrap);
  return u;
}

TEST(DnsUpstreamIPTest, LocalUpstreamAddresses) {
  using Strings = std::vector<std::string>;
  DnsProxyConfig section;
  section.CnUpstreams = {Local("1.2.3.4:53")};  // used only while the local list is empty
  EXPECT_EQ(getCnUpstreamIPsFromConfig(section), Strings{"1.2.3.4"});
  section.LocalUpstreams = {
      Local("223.5.5.5:53"),
      Local("223.5.5.5:5353"),  // duplicate address
      Local("[2400:3200::1]:53"),
      Local("https://8.8.4.4/dns-query", "doh"),
      Local("https://doh.example/dns-query", "doh", "119.29.29.29"),
      Local("dns.example:53"),  // a name: no literal address
      Local("8.8.8.8"),         // no port
      Local("0.0.0.0:53"),
      Local("224.0.0.251:5353"),
      Local("[::ffff:1.1.1.1]:53"),
      Local("9.9.9.9:53", "quic"),
      Local("[fe80::1%eth0]:53"),
  };
  EXPECT_EQ(getCnUpstreamIPsFromConfig(section),
            (Strings{"223.5.5.5", "2400:3200::1", "8.8.4.4", "119.29.29.29", "fe80::1"}));
}

}  // namespace
}  // namespace velora
