#include "internal/netaddr/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velora::netaddr {
namespace {

// One row per address text: how the split, the host-only reading and the join see it.
TEST(HostPort, OneIPv6Rule) {
  struct Case {
    const char* text;
    std::optional<HostPort> split;
    std::optional<std::string> host;  // HostOfAddress
    const char* rejoined = nullptr;   // JoinHostPort of the split, when not the text itself
  } cases[] = {
      {"a:1", HostPort{"a", "1"}, "a"},
      {"192.0.2.1:443", HostPort{"192.0.2.1", "443"}, "192.0.2.1"},
      {"[::1]:53", HostPort{"::1", "53"}, "::1"},
      {"[fe80::1%eth0]:5000", HostPort{"fe80::1%eth0", "5000"}, "fe80::1%eth0"},
      {"a:", HostPort{"a", ""}, "a"},
      {"[::1]:", HostPort{"::1", ""}, "::1"},
      // Brackets a host needs not are read, and left out when joining again.
      {"[example.com]:443", HostPort{"example.com", "443"}, "example.com", "example.com:443"},
      // Without a port: a bare host, a bracketed or a bare IPv6 literal.
      {"a", std::nullopt, "a"},
      {"[::1]", std::nullopt, "::1"},
      {"::1", std::nullopt, "::1"},
      // A colon-rich text without brackets is an address, never "address:port".
      {"2001:db8::1:443", std::nullopt, "2001:db8::1:443"},
      {"a:b:c", std::nullopt, "a:b:c"},
      // Stray or misplaced brackets.
      {"[::1]53", std::nullopt, std::nullopt},
      {"[a]]:1", std::nullopt, std::nullopt},
      {"a[:1", std::nullopt, std::nullopt},
      {"[::1", std::nullopt, std::nullopt},
      {"::1]", std::nullopt, std::nullopt},
      {"[[::1]]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = SplitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (split) {
      EXPECT_EQ(split->host, c.split->host);
      EXPECT_EQ(split->port, c.split->port);
      EXPECT_EQ(JoinHostPort(split->host, split->port), c.rejoined ? c.rejoined : c.text);
    }
    EXPECT_EQ(HostOfAddress(c.text), c.host);
  }
}

TEST(HostPort, JoinBracketsIPv6Hosts) {
  struct Case {
    const char* host;
    const char* bracketed;
    const char* joined;  // with port 443
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", "192.0.2.1:443"},
      {"example.com", "example.com", "example.com:443"},
      {"2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:443"},
      {"fe80::1%eth0", "[fe80::1%eth0]", "[fe80::1%eth0]:443"},
      {"", "", ":443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BracketHost(c.host), c.bracketed) << c.host;
    EXPECT_EQ(JoinHostPort(c.host, "443"), c.joined) << c.host;
    EXPECT_EQ(JoinHostPort(c.host, uint16_t{443}), c.joined) << c.host;
  }
}

TEST(HostPort, PortTexts) {
  struct Case {
    const char* text;
    std::optional<uint16_t> strict;
    long long lenient;
  } cases[] = {
      {"853", 853, 853},   {"0", 0, 0},        {"65535", 65535, 65535}, {"65536", std::nullopt, 65536},
      {"-1", std::nullopt, -1}, {"+1", std::nullopt, 1}, {"x", std::nullopt, 0}, {"", std::nullopt, 0},
      {" 1", std::nullopt, 0}, {"00053", 53, 53}, {"000053", std::nullopt, 53},
      {"99999999999999999999", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePort(c.text), c.strict) << c.text;
    EXPECT_EQ(PortNumber(c.text), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace velora::netaddr
