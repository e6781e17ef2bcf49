/*
 * Checks the Windows route commands and their parser without running PowerShell. Row writes one
 * listing record as JSON, which the parser test passes on valid or with one value spoiled. The
 * command tests compare built arguments with each other and hand each command to the route
 * worker's own check, so a change on either side that breaks their agreement shows up here.
 */
#include "desktop/network/routesync/route_sync_windows_backend.h"

#include <gtest/gtest.h>

#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_worker_frames.h"

namespace velora {
namespace {

// Text goes in without JSON escaping, so a caller can plant an escape: "V\\n" puts a backslash and
// an n in the JSON, which parse to a real newline.
std::string Row(const std::string& prefix, const std::string& device, int index, const std::string& gateway, int64_t metric,
                const std::string& protocol, const std::string& store) {
  return R"({"Prefix":")" + prefix + R"(","Device":")" + device + R"(","IfIndex":)" + std::to_string(index) +
         R"(,"Gateway":")" + gateway + R"(","Metric":)" + std::to_string(metric) + R"(,"Protocol":")" + protocol +
         R"(","Store":")" + store + R"("})";
}

TEST(RouteSyncWindowsBackend, ListingParser) {
  const std::string good = Row("10.9.0.0/24", "Velora", 7, "0.0.0.0", 40000, "NetMgmt", "ActiveStore");
  // The byte-order mark stands before the bracket, as it would at the start of real output. The
  // two rows also cover both families and both stores in one listing.
  auto rows = parseRouteSyncWindowsRoutes("\xEF\xBB\xBF[" + good + "," +
                                          Row("2001:db8::/64", "Velora", 7, "::", 1, "NetMgmt", "PersistentStore") + "]");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Table, "ActiveStore");
  EXPECT_EQ((*rows)[0].Metric, 40000u);
  EXPECT_EQ(routeSyncPrefixText((*rows)[1].Prefix), "2001:db8::/64");
  // An empty array means no routes and is valid, unlike the null in the next list.
  EXPECT_TRUE(parseRouteSyncWindowsRoutes("[]")->empty());
  // These break the shape of the listing, so they get the general error. The second drops the
  // closing brace of a valid row to append an unknown key.
  for (const std::string& bad : {std::string("null"), "[" + good.substr(0, good.size() - 1) + R"(,"Extra":1})",
                                 std::string(R"([{"Prefix":null}])")}) {
    EXPECT_EQ(parseRouteSyncWindowsRoutes(bad).error().message(), "invalid Windows route inventory") << bad;
  }
  const std::string row_error = "invalid Windows IPv4 route row: prefix=";
  // Each row is well-formed JSON that breaks one rule: host bits, next hop of the other family,
  // index 0, metric one above 65535, newline in the alias, unknown store, empty protocol, and host
  // bits again in IPv6.
  for (const std::string& bad : {Row("10.1.0.0/8", "V", 7, "0.0.0.0", 1, "NetMgmt", "ActiveStore"),
                                 Row("10.1.0.0/16", "V", 7, "::", 1, "NetMgmt", "ActiveStore"),
                                 Row("10.1.0.0/16", "V", 0, "0.0.0.0", 1, "NetMgmt", "ActiveStore"),
                                 Row("10.1.0.0/16", "V", 7, "0.0.0.0", 65536, "NetMgmt", "ActiveStore"),
                                 Row("10.1.0.0/16", "V\\n", 7, "0.0.0.0", 1, "NetMgmt", "ActiveStore"),
                                 Row("10.1.0.0/16", "V", 7, "0.0.0.0", 1, "NetMgmt", "Local"),
                                 Row("10.1.0.0/16", "V", 7, "0.0.0.0", 1, "", "ActiveStore"),
                                 Row("2001:db8::1/64", "V", 7, "::", 1, "NetMgmt", "ActiveStore")}) {
    auto r = parseRouteSyncWindowsRoutes("[" + bad + "]");
    ASSERT_FALSE(r.ok()) << bad;
    // A search that may match only at position 0 tests the start of the message; the rest differs
    // by row.
    EXPECT_EQ(r.error().message().rfind(row_error, 0), 0u) << r.error().message();
  }
  // One message is compared in full to fix the order and quoting of the values it repeats.
  EXPECT_EQ(parseRouteSyncWindowsRoutes("[" + Row("10.1.0.0/8", "V", 7, "0.0.0.0", 1, "NetMgmt", "ActiveStore") + "]")
                .error()
                .message(),
            "invalid Windows IPv4 route row: prefix=\"10.1.0.0/8\" interface=\"V\" index=7 gateway=\"0.0.0.0\" metric=1 "
            "protocol=\"NetMgmt\" store=\"ActiveStore\"");
}

TEST(RouteSyncWindowsBackend, AliasRule) {
  EXPECT_TRUE(routeSyncWindowsInventoryAlias(std::string(256, 'a')));
  EXPECT_FALSE(routeSyncWindowsInventoryAlias(std::string(257, 'a')));
  EXPECT_TRUE(routeSyncWindowsInventoryAlias("以太网 2"));
  // The third alias is U+0085, a control character in two bytes, and the last is a byte that
  // cannot occur in UTF-8.
  for (const std::string& bad : {std::string(""), std::string("a\nb"), std::string("a\xc2\x85"), std::string("\xff")}) {
    EXPECT_FALSE(routeSyncWindowsInventoryAlias(bad));
  }
}

TEST(RouteSyncWindowsBackend, MutationTextIsStableAndQuoted) {
  routeSyncState state;
  // PowerShell ends a single-quoted string at a curly quote as well as a plain one, so an alias
  // with both tests the quoting properly.
  state.TUN = "Velora\xe2\x80\x99s 'VPN'";  // a right single quote and two ASCII ones
  state.IfIndex = 7;
  state.Metric = 40000;
  const gatewayCommand add = routeSyncWindowsMutation(state, "10.9.0.0/24", false);
  // The worker recognises a command by its exact text, so equal inputs must build equal arguments,
  // while another action or prefix must change them.
  EXPECT_EQ(add.Args, routeSyncWindowsMutation(state, "10.9.0.0/24", false).Args);  // same prefix, same text
  EXPECT_NE(add.Args, routeSyncWindowsMutation(state, "10.9.0.0/24", true).Args);
  EXPECT_NE(add.Args, routeSyncWindowsMutation(state, "10.10.0.0/24", false).Args);
  // Every command is an encoded command the route worker accepts.
  for (const gatewayCommand& c : {add, routeSyncWindowsMutation(state, "2001:db8::/32", true),
                                  routeSyncWindowsTwoStoreListing(false), routeSyncWindowsTwoStoreListing(true),
                                  routeSyncWindowsPersistentListing()}) {
    // The awkward alias is part of both mutations here, so the worker's check also sees quoted
    // text for an add and an IPv6 removal.
    EXPECT_TRUE(routeSyncWorkerEncodedCommand(c, c.Program).ok());
    // Only the tail of the path is compared, which leaves the Windows folder before it open.
    EXPECT_NE(c.Program.find("WindowsPowerShell\\v1.0\\powershell.exe"), std::string::npos) << c.Program;
  }
}

}  // namespace
}  // namespace velora
