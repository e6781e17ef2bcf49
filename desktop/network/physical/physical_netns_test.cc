// Uplink detection and pinned connections in a namespace with two uplinks.
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/physical/physical_dialer.h"
#include "desktop/network/physical/uplink_lab_test_util.h"

namespace velora {
namespace {

using testsupport::TestHttpServer;
using uplinklab::kServiceIP;

// Supplies the two steps the tests share: a configuration naming an adapter by GUID, or by an
// empty string for the automatic choice, and one dial to the lab's HTTP server.
class PhysicalUplinkTest : public uplinklab::UplinkLab {
 protected:
  std::shared_ptr<Config> ConfigFor(const std::string& physical_interface) {
    auto c = std::make_shared<Config>();
    c->PhysicalInterface = physical_interface;
    return c;
  }
  // Dials the HTTP server with the client's dialer and closes the connection.
  Error DialService(const std::shared_ptr<Config>& config) {
    // Stays a success value unless the dial fails; the lambda hands its result out through it.
    Error err;
    InClient([&] {
      auto dialer = NewConfiguredPhysicalDialer(config);
      // Reads the port from http_, so a test has to call StartServers before DialService.
      auto fd = dialer->Dial(Context::Background(), DialNetwork::kTcp, kServiceIP, std::to_string(http_->port()),
                             Clock::now() + std::chrono::seconds(5));
      // A successful Dial returns a raw descriptor that the caller owns, so it is closed here.
      if (!fd.ok()) err = fd.error();
      else ::close(*fd);
    });
    return err;
  }
};

// With no adapter named, the route and interface metrics decide, and up0 has the lower total. The
// whole profile is checked once here; the pinned case below checks only what tells up1 apart.
TEST_F(PhysicalUplinkTest, AutomaticProfileIsTheLowestMetricUplink) {
  Result<PhysicalNetworkProfile> profile = Error::New("not run");
  InClient([&] { profile = NetworkManager(ConfigFor("")).getWindowsPhysicalProfile(); });
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->InterfaceName, "up0");
  EXPECT_EQ(profile->ServiceName, "up0");
  EXPECT_EQ(profile->InterfaceIndex, up0_);
  EXPECT_EQ(profile->InterfaceGUID, GUIDOf("up0"));
  EXPECT_EQ(profile->IPAddress, "10.81.0.2");
  // The lab's /24 prefix length written as a dotted mask.
  EXPECT_EQ(profile->SubnetMask, "255.255.255.0");
  EXPECT_EQ(profile->Router, "10.81.0.1");
  EXPECT_EQ(profile->IPMode, "static");  // a permanent address
  EXPECT_EQ(profile->DNSServers, std::vector<std::string>{kServiceIP});

  // The other uplink by its GUID.
  InClient([&] { profile = NetworkManager(ConfigFor(GUIDOf("up1"))).getWindowsPhysicalProfile(); });
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->InterfaceName, "up1");
  EXPECT_EQ(profile->Router, "10.82.0.1");

  // The adapter list marks the automatic choice.
  Result<std::vector<GUIPhysicalInterface>> list = Error::New("not run");
  InClient([&] { list = NetworkManager(ConfigFor("")).listWindowsPhysicalInterfaces(); });
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The rows differ in their last flag, the automatic mark, which is true for up0 alone.
  EXPECT_EQ((*list)[0], (GUIPhysicalInterface{GUIDOf("up0"), "up0", "10.81.0.2", "10.81.0.1", true, true}));
  EXPECT_EQ((*list)[1], (GUIPhysicalInterface{GUIDOf("up1"), "up1", "10.82.0.2", "10.82.0.1", true, false}));
}

// The servers record the source address of what reaches them. Each uplink has its own address, so
// those records show which one carried a connection or a query.
TEST_F(PhysicalUplinkTest, PinnedUplinkCarriesTheDialAndTheLookups) {
  StartServers([](const std::string&, int) { return TestHttpServer::Response("200 OK", "10.9.0.0/16\n"); },
               {{{"feed.test", kServiceIP}}});
  // physicalDialer below takes a raw pointer, so this shared_ptr keeps the configuration alive for
  // both lookups.
  auto config = ConfigFor(GUIDOf("up1"));
  // Without a pin the lowest metric uplink carries the dial.
  ASSERT_TRUE(DialService(ConfigFor("")).ok());
  ASSERT_TRUE(DialService(config).ok());
  // In the order of the dials: up0's address for the one without a pin, then up1's for the pinned
  // one.
  EXPECT_EQ(http_->WaitPeers(2), (std::vector<std::string>{"10.81.0.2", "10.82.0.2"}));

  Result<std::vector<std::string>> addresses = Error::New("not run");
  InClient([&] {
    auto dialer = physicalDialer(config.get(), "udp", std::chrono::seconds(5));
    // A failed ASSERT leaves only the lambda, not the test. The "not run" error then remains in
    // addresses and fails the check after it.
    ASSERT_TRUE(dialer.ok()) << dialer.error().message();
    EXPECT_TRUE((*dialer)->pinned());
    addresses = (*dialer)->Resolve(Context::Background(), "feed.test", Clock::now() + std::chrono::seconds(5));
  });
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  EXPECT_EQ(*addresses, std::vector<std::string>{kServiceIP});
  EXPECT_EQ(dns_[0]->peers(), (std::vector<std::string>{"10.82.0.2", "10.82.0.2"}));  // A and AAAA

  // An unknown name: the NXDOMAIN answers end the lookup at once, no waiting for a limit.
  InClient([&] {
    // The 30 second limit is far above what an answered lookup needs, so a lookup that waited it
    // out would show as a slow test.
    auto dialer = physicalDialer(config.get(), "udp", std::chrono::seconds(5));
    ASSERT_TRUE(dialer.ok());
    addresses = (*dialer)->Resolve(Context::Background(), "unknown.test", Clock::now() + std::chrono::seconds(30));
  });
  ASSERT_FALSE(addresses.ok());
  EXPECT_TRUE(addresses.error().Is(kErrNameNotResolved)) << addresses.error().message();
  // The list keeps growing: two queries from the first lookup and two from this one, so neither
  // question was repeated after its answer.
  EXPECT_EQ(dns_[0]->peers().size(), 4u);
}

// A configuration that takes the default route into the tunnel binds its dials to the
// automatic uplink: with capture routes to another adapter in place and no route for the
// server, the dial still leaves through the uplink instead of following them.
TEST_F(PhysicalUplinkTest, CapturedDefaultDoesNotTakeTheUplinksDial) {
  StartServers([](const std::string&, int) { return TestHttpServer::Response("200 OK", ""); }, {});
  // The two /1 routes together cover all of IPv4 and are more specific than a /0 default, so they
  // win while the default route stays in place. Both veth ends must be up for the link to have
  // carrier, and vcap0 must be up before routes can be added on it.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vcap0", "type", "veth", "peer", "name", "vcap1"},
           {"ip", "addr", "add", "10.83.0.2/24", "dev", "vcap0"},
           {"ip", "link", "set", "vcap1", "up"},
           {"ip", "link", "set", "vcap0", "up"},
           {"ip", "route", "add", "0.0.0.0/1", "dev", "vcap0"},
           {"ip", "route", "add", "128.0.0.0/1", "dev", "vcap0"}}) {
    // An Error converts to true when it holds a failure. Every command has at least five words, so
    // argv[4] exists.
    ASSERT_FALSE(client_->Exec(argv)) << argv[3] << " " << argv[4];
  }
  auto config = ConfigFor("");
  config->SetDefaultRoute = true;
  const Error err = DialService(config);
  ASSERT_TRUE(err.ok()) << err.message();
  // up0's address. A dial that followed the /1 routes would have left through vcap0 with
  // 10.83.0.2.
  EXPECT_EQ(http_->WaitPeers(1), std::vector<std::string>{"10.81.0.2"});
}

TEST_F(PhysicalUplinkTest, UnknownAdapterFailsBeforeAnyPacketLeaves) {
  StartServers([](const std::string&, int) { return TestHttpServer::Response("200 OK", ""); },
               {{{"feed.test", kServiceIP}}});
  // A well-formed GUID that belongs to neither uplink, so the lookup fails and not the parsing.
  const Error err = DialService(ConfigFor("0f0e0d0c-0b0a-4908-8706-050403020100"));
  EXPECT_FALSE(err.ok());
  // This is the text of selectIPv6PhysicalProfile: for an unknown adapter the caller sees the IPv6
  // selection's error, although the address dialled is IPv4.
  EXPECT_EQ(err.message(), "IPv6 physical route missing or ambiguous");
  EXPECT_TRUE(http_->peers().empty());
  for (auto& r : dns_) EXPECT_TRUE(r->peers().empty());
}

TEST_F(PhysicalUplinkTest, LocalInterfacesFromTheNativeInventory) {
  NetworkManager manager(ConfigFor(""), "velora");
  Error err = Error::New("not run");
  InClient([&] { err = manager.detectLocalInterfaces(); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(manager.localInterfaces(),
            (std::vector<LocalInterface>{{up0_, GUIDOf("up0"), "up0", "10.81.0.2", "10.81.0.0/24", "10.81.0.1"},
                                         {up1_, GUIDOf("up1"), "up1", "10.82.0.2", "10.82.0.0/24", "10.82.0.1"}}));
  EXPECT_EQ(manager.detectedNetworks(), (std::vector<std::string>{"10.81.0.0/24", "10.82.0.0/24"}));
}

// The profile is taken while up1 is up and used after it went down. The dial has to fail and must
// not move to up0, which still works.
TEST_F(PhysicalUplinkTest, SocketControlRefusesAnAdapterThatWentDown) {
  Result<PhysicalNetworkProfile> profile = Error::New("not run");
  InClient([&] { profile = NetworkManager(ConfigFor(GUIDOf("up1"))).getWindowsPhysicalProfile(); });
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", "up1", "down"}).ok());
  InClient([&] {
    auto dialer = physicalDialerForProfile("tcp", std::chrono::seconds(2), *profile);
    // Building the dialer still succeeds; the change is noticed only when a socket is dialled.
    ASSERT_TRUE(dialer.ok());
    auto fd = (*dialer)->Dial(Context::Background(), DialNetwork::kTcp, kServiceIP, "80",
                              Clock::now() + std::chrono::seconds(2));
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(fd.error().Is(kErrPhysicalInterfaceChanged)) << fd.error().message();
  });
}

// The connected prefixes of one interface: each address masked to its length, beside
// the address itself, as the system reports them.
TEST(ConnectedRouteInterfaceTest, ReadsOneInterfacesPrefixesAndAddresses) {
  // This test does not use the lab fixture, so it makes its own check that a namespace can be
  // created.
  if (geteuid() != 0 || !testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
  auto ns = testsupport::NetNs::Create("conn");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  // The nodad flag skips duplicate address detection, so the IPv6 address is usable at once
  // instead of staying tentative for a while.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "dum0", "type", "veth", "peer", "name", "dum1"},
           {"ip", "link", "set", "dum1", "up"},
           {"ip", "addr", "add", "10.5.0.7/24", "dev", "dum0"},
           {"ip", "addr", "add", "192.168.9.1/32", "dev", "dum0"},
           {"ip", "-6", "addr", "add", "2001:db8:5::7/64", "dev", "dum0", "nodad"},
           {"ip", "link", "set", "dum0", "up"}}) {
    ASSERT_FALSE((*ns)->Exec(argv)) << argv[3] << " " << argv[4];
  }
  Result<connectedRouteInterface> read = Error::New("not run");
  Result<connectedRouteInterface> absent = Error::New("not run");
  ASSERT_FALSE((*ns)->RunInside([&] {
    read = readConnectedRouteInterface("dum0");
    absent = readConnectedRouteInterface("nosuch0");
  }));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Interface.Alias, "dum0");
  EXPECT_TRUE(read->Interface.Up);
  EXPECT_GT(read->Interface.Index, 0);
  // The kernel can add a link-local IPv6 address when the link comes up, so there may be more than
  // three entries. Only the first three are compared, and the size check keeps begin() + 3 in
  // range.
  ASSERT_GE(read->Prefixes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(read->Prefixes.begin(), read->Prefixes.begin() + 3),
            (std::vector<std::string>{"10.5.0.0/24", "192.168.9.1/32", "2001:db8:5::/64"}));
  EXPECT_EQ(std::vector<std::string>(read->Addresses.begin(), read->Addresses.begin() + 3),
            (std::vector<std::string>{"10.5.0.7", "192.168.9.1", "2001:db8:5::7"}));
  // The two lists run in parallel: entry i of one belongs to entry i of the other.
  EXPECT_EQ(read->Prefixes.size(), read->Addresses.size());
  ASSERT_FALSE(absent.ok());
  // rfind from position 0 tests for a prefix, which leaves the rest of the message free.
  EXPECT_EQ(absent.error().message().rfind("interface nosuch0 is unavailable", 0), 0u) << absent.error().message();
}

// Needs no namespace, since the input is given as text. Five entries go in and three come out: the
// one that is no address and the one without a prefix length are dropped from both lists. A /128
// masks to itself, while 2001:db8:1::10/64 becomes 2001:db8:1::/64.
TEST(ConnectedRouteInterfaceTest, PrefixesAreTheMaskedAddresses) {
  const connectedRouteInterface c = connectedRouteInterfaceOf(
      windowsLocalAdapter{12, 0, 0, "", "velora", true, false},
      {"192.168.1.23/24", "fdab:739c:8061::2/128", "2001:db8:1::10/64", "not an address", "10.0.0.1"});
  EXPECT_EQ(c.Interface.Index, 12);
  EXPECT_EQ(c.Prefixes, (std::vector<std::string>{"192.168.1.0/24", "fdab:739c:8061::2/128", "2001:db8:1::/64"}));
  EXPECT_EQ(c.Addresses, (std::vector<std::string>{"192.168.1.23", "fdab:739c:8061::2", "2001:db8:1::10"}));
}

}  // namespace
}  // namespace velora
