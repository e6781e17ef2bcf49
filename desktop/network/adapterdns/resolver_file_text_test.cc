/*
 * Checks the reader and the rewrite on literal resolver texts. The reader's cases share one table
 * that holds either the wanted servers or the exact error text, and the rewrite is compared as
 * whole output.
 */
#include "desktop/network/adapterdns/resolver_file_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

using Strings = std::vector<std::string>;

// Commented lines and "nameservers" are skipped because the first word must be exactly
// "nameserver". One bad server fails the whole read, even after a good line.
TEST(ResolverFileTextTest, ReadsNameserverLinesOnly) {
  struct Case {
    const char* text;
    Strings want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"search a.example\n# nameserver 10.9.9.9\n;nameserver 10.9.9.8\n", {}, ""},
      {"nameserver 192.0.2.1\n  nameserver\t2001:db8::1  # note\nnameserver fe80::1%eth0", {"192.0.2.1", "2001:db8::1", "fe80::1%eth0"}, ""},
      {"nameservers 10.0.0.1\n", {}, ""},
      {"nameserver 192.0.2.1\nnameserver ns.example\n", {}, "names a server that is no IP address: \"ns.example\""},
      {"nameserver\n", {}, "names a server that is no IP address: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ResolverFileServers(c.text);
    // A success counts as an empty error, so one comparison covers both outcomes.
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolverFileTextTest, RewriteKeepsEveryOtherLine) {
  const std::string text = "# head\nnameserver 10.0.0.1\nsearch a.example\nnameserver 10.0.0.2\noptions edns0\n";
  EXPECT_EQ(RewriteResolverFileServers(text, {"127.0.0.1", "::1"}),
            "# head\nnameserver 127.0.0.1\nnameserver ::1\nsearch a.example\noptions edns0\n");
  // An empty server list removes the nameserver lines and puts nothing in their place.
  EXPECT_EQ(RewriteResolverFileServers(text, {}), "# head\nsearch a.example\noptions edns0\n");
  // The input has no final newline, so the kept line must gain one before the server is appended.
  EXPECT_EQ(RewriteResolverFileServers("search a.example", {"127.0.0.1"}), "search a.example\nnameserver 127.0.0.1\n");
}

}  // namespace
}  // namespace velora
