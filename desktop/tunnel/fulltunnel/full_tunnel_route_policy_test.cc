// The full tunnel's bypass plan and its route check at every grant.
#include "desktop/tunnel/fulltunnel/full_tunnel_route_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace velora {
namespace {

// The normalised form of the GUID that Input() writes with braces and capitals, so the plan's
// output can be compared with it directly.
constexpr const char* kPhysicalGUID = "6b29fc40-ca47-1067-b31d-00dd010662da";
constexpr const char* kTunGUID = "0f0e0d0c-0b0a-0908-0706-050403020100";

AdvancedBypassInput Input() {
  AdvancedBypassInput in;
  in.physical.InterfaceIndex = 7;
  in.physical.InterfaceGUID = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  in.physical.IPAddress = "192.168.1.20";
  in.physical.Router = "192.168.1.1";
  in.protectedAddresses = {"::ffff:198.51.100.10"};
  in.serverIP = "198.51.100.10";
  in.dnsTargets = {"192.168.1.1", "10.0.0.0/8"};
  in.excludeRoutes = {"10.0.0.0/8"};
  in.dnsProxy.RemoteUpstreams = {{"", "", "8.8.8.8:53", "udp", 5, ""}};
  return in;
}

// Flattens each intent into one line, so a single comparison covers kind, destination, mask,
// gateway, interface and order.
std::vector<std::string> Destinations(const std::vector<windowsRouteIntent>& intents) {
  std::vector<std::string> out;
  for (const windowsRouteIntent& i : intents) {
    out.push_back(i.Kind + " " + i.Route.Spec.Destination + "/" + i.Route.Spec.Netmask + " via " +
                  i.Route.Spec.Gateway + " if " + std::to_string(i.Route.Spec.InterfaceIndex));
  }
  return out;
}

TEST(AdvancedBypassPlan, ServerThenExclusionsThroughThePhysicalRouter) {
  Result<AdvancedBypassPlan> plan = planAdvancedBypassRoutes(Input());
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(Destinations(plan->intents),
            (std::vector<std::string>{"server 198.51.100.10/255.255.255.255 via 192.168.1.1 if 7",
                                      "exclude 10.0.0.0/255.0.0.0 via 192.168.1.1 if 7",
                                      "exclude 192.168.1.1/255.255.255.255 via 192.168.1.1 if 7"}));
  for (const windowsRouteIntent& i : plan->intents) {
    EXPECT_EQ(i.Route.InterfaceGUID, kPhysicalGUID);
    EXPECT_EQ(i.Route.Protocol, "NetMgmt");
    EXPECT_EQ(i.Route.PolicyStore, "ActiveStore");
    EXPECT_EQ(i.Route.Spec.Metric, 1);
  }
  EXPECT_EQ(plan->sessionExclusions, (std::vector<std::string>{"192.168.1.1"}));
}

TEST(AdvancedBypassPlan, Refusals) {
  struct Case {
    std::string label;
    std::function<void(AdvancedBypassInput&)> change;
    std::string want;
  };
  // The IPv4 message names the computed block and the IPv6 message the entry as configured, since
  // the two families are tested against different lists.
  const std::vector<Case> cases = {
      {"remote DNS inside an exclusion",
       [](AdvancedBypassInput& in) { in.dnsProxy.RemoteUpstreams = {{"", "", "10.1.1.1:53", "udp", 5, ""}}; },
       "remote DNS 10.1.1.1 overlaps a physical exclusion 10.0.0.0/8"},
      {"remote IPv6 DNS inside an IPv6 exclusion",
       [](AdvancedBypassInput& in) {
         // The base input has no IPv6 exclusion, so this case has to add one as well as the
         // upstream that falls inside it.
         in.excludeRoutes.push_back("2001:db8::/32");
         in.dnsProxy.RemoteUpstreams = {{"", "", "[2001:db8::53]:53", "udp", 5, ""}};
       },
       "remote IPv6 DNS 2001:db8::53 overlaps physical exclusion 2001:db8::/32"},
      {"invalid protected address", [](AdvancedBypassInput& in) { in.protectedAddresses = {"vpn.example.com"}; },
       "advanced full tunnel requires valid protected transport addresses"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid input, so the failure comes from its own change alone.
    AdvancedBypassInput in = Input();
    c.change(in);
    Result<AdvancedBypassPlan> plan = planAdvancedBypassRoutes(in);
    ASSERT_FALSE(plan.ok()) << c.label;
    EXPECT_EQ(plan.error().message(), c.want) << c.label;
  }
}

TEST(AdvancedBypassPlan, IPv6OnlyUplinkPlansNoIPv4BypassAndExcludesTheTransport) {
  AdvancedBypassInput in = Input();
  in.ipv6OnlyUplink = true;
  in.protectedAddresses = {"2001:db8::10"};
  in.serverIP = "2001:db8::10";
  in.dnsTargets = {"2001:db8::53"};
  Result<AdvancedBypassPlan> plan = planAdvancedBypassRoutes(in);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_TRUE(plan->intents.empty());
  // DNS targets come first, then the transport; its address is given both as protected address and
  // as server IP but is added once.
  EXPECT_EQ(plan->sessionExclusions, (std::vector<std::string>{"2001:db8::53", "2001:db8::10"}));
}

windowsRouteIntent Entry(const std::string& kind, const std::string& destination, const std::string& mask,
                         const std::string& gateway, int index, const std::string& guid) {
  windowsRouteIntent e;
  e.Kind = kind;
  // The metric differs by kind, 5 for a capture route and 1 for a bypass. The check only needs the
  // journal and the inventory to agree on it.
  e.Route.Spec = windowsRouteSpec{destination, mask, gateway, index, kind == "vpn" ? 5 : 1};
  e.Route.InterfaceGUID = guid;
  e.Route.Protocol = "NetMgmt";
  e.Route.PolicyStore = "ActiveStore";
  // The check rejects "pending" entries, so the base entries need another status.
  e.Status = "created";
  return e;
}

TEST(AdvancedFullTunnelRoutes, EveryGrantFindsTheJournaledRoutesUnchanged) {
  advancedFullTunnelPolicy policy;
  policy.TUNIndex = 30;
  policy.TUNGUID = kTunGUID;
  policy.Active = true;
  windowsRouteJournalState journal;
  journal.BootID = "boot-1";
  journal.Entries = {Entry("server", "198.51.100.10", "255.255.255.255", "192.168.1.1", 7, kPhysicalGUID),
                     Entry("vpn", "0.0.0.0", "128.0.0.0", "0.0.0.0", 30, kTunGUID),
                     Entry("vpn", "128.0.0.0", "128.0.0.0", "0.0.0.0", 30, kTunGUID)};
  std::vector<windowsOwnedRoute> inventory;
  // The inventory repeats the journal in the same order, so the cases can address the capture
  // routes as elements 1 and 2.
  for (const windowsRouteIntent& e : journal.Entries) inventory.push_back(e.Route);

  struct Case {
    std::string label;
    std::function<void(advancedFullTunnelPolicy&, windowsRouteJournalState&, std::vector<windowsOwnedRoute>&,
                       std::string&)>
        change;
    std::string want;  // prefix of the error, "" for success
  };
  using P = advancedFullTunnelPolicy;
  using J = windowsRouteJournalState;
  using I = std::vector<windowsOwnedRoute>;
  // Each case breaks one side only. For another adapter the policy changes while the routes still
  // match, so the presence test passes and the identity test fails. Removing a journal entry
  // leaves its route in the inventory, which is no error in itself; the count is what fails.
  const std::vector<Case> cases = {
      {"unchanged", [](P&, J&, I&, std::string&) {}, ""},
      {"not active", [](P& p, J&, I&, std::string&) { p.Active = false; }, "advanced full tunnel is not active"},
      {"another boot", [](P&, J&, I&, std::string& boot) { boot = "boot-2"; },
       "advanced split-default ownership belongs to another boot"},
      {"pending entry", [](P&, J& j, I&, std::string&) { j.Entries[1].Status = "pending"; },
       "advanced route ownership is pending"},
      {"capture route deleted", [](P&, J&, I& i, std::string&) { i.erase(i.begin() + 1); },
       "advanced managed route disappeared or changed: 0.0.0.0/1|30"},
      {"capture route's metric changed", [](P&, J&, I& i, std::string&) { i[2].Spec.Metric = 9; },
       "advanced managed route disappeared or changed"},
      {"capture route twice", [](P&, J&, I& i, std::string&) { i.push_back(i[1]); },
       "advanced managed route disappeared or changed"},
      {"another adapter", [](P& p, J&, I&, std::string&) { p.TUNGUID = kPhysicalGUID; },
       "advanced full tunnel default identity changed"},
      {"one split default journaled", [](P&, J& j, I&, std::string&) { j.Entries.pop_back(); },
       "advanced full tunnel defaults are incomplete"},
  };
  for (const Case& c : cases) {
    // The cases work on copies, so no change leaks into the next one.
    advancedFullTunnelPolicy p = policy;
    windowsRouteJournalState j = journal;
    std::vector<windowsOwnedRoute> i = inventory;
    std::string boot = "boot-1";
    c.change(p, j, i, boot);
    const std::string got = verifyAdvancedFullTunnelRoutes(p, j, boot, i).message();
    // Success needs its own branch: searching for an empty text succeeds in any message and would
    // hide an error.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.label;
    } else {
      // The text is looked for anywhere in the message, because the route's key can follow it and
      // a lookup error can stand before it.
      EXPECT_NE(got.find(c.want), std::string::npos) << c.label << ": " << got;
    }
  }
}

}  // namespace
}  // namespace velora
