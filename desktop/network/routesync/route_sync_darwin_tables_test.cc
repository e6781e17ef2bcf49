/*
 * Feeds literal netstat and route output to the readers and compares prefixes, rows and error
 * texts. Commands are only built and compared as argument lists, never run, so the cases need no
 * macOS. Many failure inputs are valid up to one defect, which pins the order of the checks as
 * well as their messages.
 */
#include "desktop/network/routesync/route_sync_darwin_tables.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(RouteSyncDarwinTables, Destinations) {
  struct Case {
    std::string in, want;
  } cases[] = {{"default", "0.0.0.0/0"},     {"10", "10.0.0.0/8"},         {"172.16", "172.16.0.0/16"},
               {"10.1/24", "10.1.0.0/24"},   {"fe80::1%lo0", "fe80::1/128"}, {"2001:db8::/32", "2001:db8::/32"},
               {"10.x", "error: invalid Darwin IPv4 route \"10.x\""}};
  for (const Case& c : cases) {
    Result<netaddr::IPPrefix> p = routeSyncDarwinPrefix(c.in);
    // Failures are folded into the same string as results, so one table covers both.
    EXPECT_EQ(p.ok() ? routeSyncPrefixText(*p) : "error: " + p.error().message(), c.want) << c.in;
  }
}

TEST(RouteSyncDarwinTables, CommandsAndTargets) {
  // The /32 becomes a -host target without its length, while the IPv6 network below keeps its
  // length and gains -inet6.
  EXPECT_EQ(routeSyncDarwinArgs("get", "10.0.0.1/32"), (std::vector<std::string>{"-n", "get", "-host", "10.0.0.1"}));
  EXPECT_EQ(routeSyncDarwinArgs("add", "2001:db8::/32"),
            (std::vector<std::string>{"-n", "add", "-inet6", "-net", "2001:db8::/32"}));
  EXPECT_EQ(routeSyncDarwinRouteCommand("10.9.0.0/24", false, "utun3", 7).Args,
            (std::vector<std::string>{"-n", "add", "-net", "10.9.0.0/24", "-interface", "utun3", "-proto1", "-proto2",
                                      "-lock", "-hopcount", "7"}));
}

TEST(RouteSyncDarwinTables, NetstatTable) {
  // Title lines precede the header, and the rows leave the fifth column, Expire, empty; four
  // fields are enough.
  const std::string out =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
      "default            192.168.1.1        UGScg          en0\n10.9/24            utun3              USc          utun3\n";
  auto rows = parseRouteSyncDarwinRoutes(out);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(routeSyncPrefixText((*rows)[1].Prefix), "10.9.0.0/24");
  EXPECT_EQ((*rows)[1].Device, "utun3");
  EXPECT_EQ(parseRouteSyncDarwinRoutes("nothing\n").error().message(), "Darwin IPv4 route table header is missing");
  // The four expected names are present but in the wrong order, which would swap flags and device.
  EXPECT_EQ(parseRouteSyncDarwinRoutes("Destination Gateway Netif Flags\n").error().message(),
            "unknown Darwin route table header");
  // Three fields under a valid header: the row is refused for its length before its destination is
  // parsed.
  EXPECT_EQ(parseRouteSyncDarwinRoutes("Destination Gateway Flags Netif\n10.0/8 x y\n").error().message(),
            "truncated Darwin route row");
}

TEST(RouteSyncDarwinTables, RouteGet) {
  const std::string out =
      "   route to: 10.9.0.0\ndestination: 10.9.0.0\n       mask: 255.255.255.0\n  interface: utun3\n"
      "      flags: <UP,DONE,STATIC,PRCLONING,PROTO1,PROTO2>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0      1234L      1500         0\n";
  auto row = parseRouteSyncDarwinExact(out, "10.9.0.0/24");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Metric, 1234u);
  EXPECT_EQ(row->Device, "utun3");
  // An unexpected success returns "ok", so the comparison fails without asking a good result for
  // its error.
  auto fail = [](const std::string& text, const std::string& target) {
    auto r = parseRouteSyncDarwinExact(text, target);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(fail(out, "10.9.0.0/16"), "Darwin route lookup did not return the exact target");
  // No interface line is needed here, because the mask is checked before the interface.
  EXPECT_EQ(fail("destination: 10.9.0.0\nmask: 255.0.255.0\n", "10.9.0.0/24"), "noncontiguous Darwin route mask");
  // An IPv6 mask does not fit an IPv4 destination.
  EXPECT_EQ(fail("destination: 10.9.0.0\nmask: ::\n", "10.9.0.0/24"), "invalid Darwin route mask");
  EXPECT_EQ(fail("destination: 10.9.0.0\nmask: 255.255.255.0\ninterface: utun3\n", "10.9.0.0/24"),
            "Darwin route ownership metric is missing");
  // hopcount is the second name but the value line has one field, so its column has no value.
  EXPECT_EQ(fail("destination: 10.9.0.0\nmask: 255.255.255.0\ninterface: utun3\n a hopcount\n 1\n", "10.9.0.0/24"),
            "missing Darwin route metric");
}

}  // namespace
}  // namespace velora
