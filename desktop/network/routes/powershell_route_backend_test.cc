/*
 * Checks the PowerShell backend without running PowerShell: a lambda stands in as the runner,
 * records each script and returns canned output. The tests cover the script text that Add and
 * Delete produce, the parsing of listing output, and how the journal behaves over a backend with
 * neither batch operations nor a boot identity.
 */
#include "desktop/network/routes/powershell_route_backend.h"

#include "desktop/foundation/os/gateway_runner.h"

#include <gtest/gtest.h>

#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

using testing_routes::kGuidA;
using testing_routes::Owned;

TEST(PowerShellRouteBackendTest, ScriptsQuoteAndCheck) {
  EXPECT_EQ(powerShellQuote("it's"), "'it''s'");
  // Typographic quotes end a PowerShell literal too, so they are doubled as well.
  EXPECT_EQ(powerShellQuote("a\u2019b"), "'a\u2019\u2019b'");
  std::vector<std::string> scripts;
  windowsPowerShellRouteBackend backend([&](const std::string& s) -> Result<std::string> {
    scripts.push_back(s);
    return std::string();
  });
  const windowsOwnedRoute route = Owned("10.1.2.3", "255.0.0.0", "192.168.1.1", 12, 5);
  ASSERT_TRUE(backend.Add(route).ok());
  ASSERT_TRUE(backend.Delete(route).ok());
  // One script per operation keeps the checks and the write together in a single run.
  ASSERT_EQ(scripts.size(), 2u);
  const std::string check = windowsRouteAdapterCheck(route);
  EXPECT_NE(check.find("-eq 12"), std::string::npos);
  EXPECT_NE(check.find(std::string("'") + kGuidA + "'"), std::string::npos);
  // Position 0 matters: an adapter check placed after the write would be too late to stop it.
  EXPECT_EQ(scripts[0].rfind(check, 0), 0u) << "the adapter check comes first";
  EXPECT_NE(scripts[0].find("Windows route appeared after ownership preflight"), std::string::npos);
  EXPECT_NE(scripts[0].find("New-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix '10.0.0.0/8' "
                            "-InterfaceIndex 12 -NextHop '192.168.1.1' -RouteMetric 5 -Protocol NetMgmt"),
            std::string::npos);
  // Delete must embed the exact-match query, not just one on prefix and interface.
  EXPECT_NE(scripts[1].find(windowsRouteExactQuery(route)), std::string::npos);
  EXPECT_NE(scripts[1].find("Windows owned route changed before deletion"), std::string::npos);
  EXPECT_NE(scripts[1].find("CmdletizationQuery_NotFound"), std::string::npos);

  // Unsafe routes never reach the runner.
  EXPECT_FALSE(backend.Add(Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 5)).ok());
  // The GUID is right apart from its braces, yet it is refused, so callers have to normalise
  // before they delete.
  EXPECT_FALSE(backend.Delete(Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 5, "{" + std::string(kGuidA) + "}")).ok());
  // Still the two scripts from the valid calls above.
  EXPECT_EQ(scripts.size(), 2u);
  // The runner's error is returned as it is.
  windowsPowerShellRouteBackend failing([](const std::string&) -> Result<std::string> { return Error::New("boom"); });
  EXPECT_EQ(failing.Add(route).message(), "boom");
}

TEST(PowerShellRouteBackendTest, ParsesTheRouteTable) {
  // The second row is a default route from DHCP with no GUID. It could not pass `validate` as an
  // owned route, but the inventory must still list it.
  auto rows = windowsPowerShellRouteBackend::ParseRouteTable(
      R"([{"Prefix":"10.0.0.0/8","Gateway":"192.168.1.1","InterfaceIndex":12,"Metric":5,)"
      R"("InterfaceGUID":"{11111111-2222-3333-4444-555555555555}","Protocol":"NetMgmt"},)"
      R"({"Prefix":"0.0.0.0/0","Gateway":"192.168.1.1","InterfaceIndex":12,"Metric":25,"InterfaceGUID":"","Protocol":"Dhcp"}])");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Equality here is field by field, so it also proves that the GUID lost its braces and the store
  // was filled in.
  EXPECT_EQ((*rows)[0], Owned("10.0.0.0", "255.0.0.0", "192.168.1.1", 12, 5));
  EXPECT_EQ((*rows)[1].Protocol, "Dhcp");
  // A /0 prefix turns back into an all-zero mask.
  EXPECT_EQ((*rows)[1].Spec.Netmask, "0.0.0.0");
  // A bare object, not an array, is taken as a table of one row. The protocol "3" is kept as text
  // and not mapped to a name.
  auto single = windowsPowerShellRouteBackend::ParseRouteTable(
      R"({"Prefix":"10.0.0.0/8","Gateway":"0.0.0.0","InterfaceIndex":3,"Metric":1,"InterfaceGUID":"","Protocol":"3"})");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->size(), 1u);
  // An empty table is a success, unlike unreadable output.
  EXPECT_TRUE(windowsPowerShellRouteBackend::ParseRouteTable("[]")->empty());
  EXPECT_EQ(windowsPowerShellRouteBackend::ParseRouteTable("oops").error().message(),
            "parse Windows route table: invalid JSON");
  // An IPv6 record fails the parse instead of being skipped, and the error from building the route
  // spec comes through without the "parse Windows route table" prefix.
  EXPECT_EQ(windowsPowerShellRouteBackend::ParseRouteTable(
                R"([{"Prefix":"2001:db8::/32","Gateway":"::","InterfaceIndex":3,"Metric":1}])")
                .error()
                .message(),
            "invalid Windows route gateway \"::\"");
}

TEST(PowerShellRouteBackendTest, JournalTakesTheNonBatchPath) {
  testing_routes::TempDir dir;
  std::vector<std::string> scripts;
  windowsPowerShellRouteBackend backend([&](const std::string& s) -> Result<std::string> {
    scripts.push_back(s);
    // An empty array serves every call: for a listing it means no routes, and Add ignores the
    // output.
    return std::string("[]");
  });
  windowsRouteJournal journal{dir.File(kWindowsRouteJournalFile), &backend, nullptr};
  // The table never shows the route, so the add cannot be verified.
  const windowsOwnedRoute route = Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1);
  // The add itself reports success; only the second listing, still empty, exposes the missing row.
  Error err = journal.ApplyContext(Context::Background(), {{"exclude", route, ""}});
  EXPECT_EQ(err.message(), "Windows route write could not be verified: " + FormatPlusV(route.Spec));
  ASSERT_EQ(scripts.size(), 3u);  // list, add, list
  EXPECT_NE(scripts[1].find("New-NetRoute"), std::string::npos);
  auto state = journal.load();
  ASSERT_TRUE(state.ok());
  // The entry stays in the journal after the failed check, so a later recovery still knows about a
  // route that may have been written.
  EXPECT_EQ(state->Entries, (std::vector<windowsRouteIntent>{{"exclude", route, ""}}));
  EXPECT_EQ(state->BootID, "") << "no boot identity without the boot interface";
}

}  // namespace
}  // namespace velora
