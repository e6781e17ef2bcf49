#include "internal/netaddr/host_port.h"

#include <gtest/gtest.h>

namespace velora::netaddr {
namespace {

TEST(HostPort, Split) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"a:1", true, "a", "1"},          {"[::1]:53", true, "::1", "53"}, {"a:", true, "a", ""},
      {"a", false, "", ""},             {"a:b:c", false, "", ""},       {"[::1]53", false, "", ""},
      {"[::1]", false, "", ""},         {"[a]]:1", false, "", ""},      {"a[:1", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_EQ(PortNumber("853"), 853);
  EXPECT_EQ(PortNumber("-1"), -1);
  EXPECT_EQ(PortNumber("x"), 0);
  EXPECT_EQ(PortNumber("99999999999999999999"), 0);
}

}  // namespace
}  // namespace velora::netaddr
