// The physical path inside namespaces: an "exit" namespace whose uplink is a veth pair
// to a "peer" namespace, beside a "vpn0" device that carries more specific routes.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/provider.h"
#include "ternwick/physical/watch.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_servers.h"

namespace velora::ternwick::physical {
namespace {

using testsupport::NetNs;

// Each test gets fresh namespaces. Members hold the namespaces, the resolver file and the system
// reader for the whole test, because the paths under test keep using them after SetUp returns.
class PhysicalNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal assertion in SetUp keeps the test body from running, so the bodies may
    // rely on a complete network.
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    auto pair = testsupport::VethPair::Create("tw-phy");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    // Moved into the member first, since the two references below point into net_.
    net_ = std::move(*pair);
    const NetNs& exit = *net_.a;
    const NetNs& peer = *net_.b;
    // The order matters. IPv6 goes off before vpn0 exists, so the "default" setting covers it as
    // well, and both veth ends are up and addressed before the routes that need them. The two /1
    // routes together cover all IPv4 addresses and win over the default route by prefix length.
    for (auto argv : std::vector<std::vector<std::string>>{
             // No IPv6 here: link-local addresses finish their duplicate detection a second
             // or so after a link comes up, and would change the fingerprints mid-test.
             {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
             {"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
             {"ip", "link", "add", "vpn0", "type", "veth", "peer", "name", "vpn0p"},
             {"ip", "link", "set", "vpn0p", "up"},
             {"ip", "addr", "add", "10.99.0.2/24", "dev", "vpn0"},
             {"ip", "link", "set", "vpn0", "up"},
             {"ip", "route", "add", "default", "via", "10.77.0.2", "dev", net_.a_dev},
             {"ip", "route", "add", "0.0.0.0/1", "via", "10.99.0.1", "dev", "vpn0"},
             {"ip", "route", "add", "128.0.0.0/1", "via", "10.99.0.1", "dev", "vpn0"},
             {"ip", "route", "add", "198.51.100.0/24", "dev", "vpn0"},
         }) {
      std::string out;
      Error err = exit.Exec(argv, &out);
      ASSERT_FALSE(err) << argv[1] << " " << argv[3] << ": " << err.message() << " " << out;
    }
    ASSERT_FALSE(peer.Exec({"ip", "addr", "add", "198.51.100.53/32", "dev", "lo"}));
    ASSERT_FALSE(peer.Exec({"ip", "addr", "add", "198.51.100.80/32", "dev", "lo"}));
    resolver_ = dir_ / "resolv.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(resolver_) << "nameserver 198.51.100.53\n";
    SystemNetworkOptions options;
    options.resolverFile = resolver_;
    const std::string hardware = net_.a_dev;
    // Only the uplink counts as hardware here. Both it and vpn0 are veth devices, so the device
    // type could not tell them apart.
    options.isHardware = [hardware](const std::string& name) { return name == hardware; };
    system_ = NewSystemNetwork(options);
  }

  // Runs fn in the exit namespace and carries its result out. Route reads and new sockets depend
  // on the calling thread's namespace, so captures, dials and path checks go through here. The
  // optional lets T be a type without a default constructor.
  template <class T>
  T inExit(const std::function<T()>& fn) {
    std::optional<T> out;
    EXPECT_FALSE(net_.a->RunInside([&] { out.emplace(fn()); }));
    return std::move(*out);
  }

  testsupport::VethPair net_;
  testsupport::TempDir dir_;
  std::string resolver_;
  std::shared_ptr<SystemNetwork> system_;
};

// For ordinary traffic the /1 routes on vpn0 beat the default route, yet the capture must report
// the uplink: its own address as source, the default route's next hop as gateway and the server
// from the test's resolver file.
TEST_F(PhysicalNetnsTest, CapturePicksThePhysicalInterfaceOverMoreSpecificVpnRoutes) {
  auto profile = inExit<Result<Profile>>([&] { return capturePhysicalPath(Context::Background(), *system_); });
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->InterfaceGUID, net_.a_dev);
  EXPECT_EQ(profile->Source.ToString(), "10.77.0.1");
  EXPECT_EQ(profile->Gateway.ToString(), "10.77.0.2");
  ASSERT_EQ(profile->DNS.size(), 1u);
  EXPECT_EQ(profile->DNS[0].ToString(), "198.51.100.53");
  EXPECT_EQ(profile->MTU, 1500u);
}

// Follows one dial by name from the DNS query to the HTTP connection, then checks refused
// addresses, an unknown name and closing, all on the same path. The later steps rely on the single
// connection made first.
TEST_F(PhysicalNetnsTest, NameDialAsksOnlyThePathServerAndLeavesFromThePhysicalSource) {
  auto dns = testsupport::TestDnsResponder::Start(*net_.b, "198.51.100.53", {{"svc.test", "198.51.100.80"}});
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  auto http = testsupport::TestHttpServer::Start(*net_.b, "198.51.100.80", [](const std::string&, int) {
    return testsupport::TestHttpServer::Response("200 OK", "hi");
  });
  ASSERT_TRUE(http.ok()) << http.error().message();
  const std::string target = "svc.test:" + std::to_string((*http)->port());

  Provider provider(system_);
  auto path = inExit<Result<std::shared_ptr<BoundPath>>>([&] { return provider.Acquire(Context::Background()); });
  ASSERT_TRUE(path.ok()) << path.error().message();
  auto conn = inExit<Result<std::shared_ptr<packetgateway::NativeConn>>>(
      [&] { return (*path)->DialContext(Context::Background(), "tcp", target); });
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string request = "GET / HTTP/1.0\r\nHost: svc.test\r\n\r\n";
  // This needs no inExit: a socket stays in the namespace where it was created, whichever thread
  // uses it.
  ASSERT_TRUE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())).ok());
  const auto peers = (*http)->WaitPeers(1);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].substr(0, peers[0].rfind(':')), "10.77.0.1");
  // Cutting at the last colon drops the port and leaves the source address. An empty list would
  // pass this loop unnoticed, hence the check after it.
  for (const std::string& p : (*dns)->peers()) EXPECT_EQ(p.substr(0, p.rfind(':')), "10.77.0.1");
  EXPECT_FALSE((*dns)->peers().empty());

  // An address the caller refuses is never dialled, whether named or written out.
  std::vector<std::string> seen;
  // Records the address it is asked about and then refuses it, so the test can see what the dial
  // put to the caller.
  auto refuse = [&](const netstack::Address& a) {
    seen.push_back(a.ToString());
    return false;
  };
  for (const std::string& refused : {target, "198.51.100.80:" + std::to_string((*http)->port())}) {
    auto denied = inExit<Result<std::shared_ptr<packetgateway::NativeConn>>>(
        [&] { return (*path)->DialContext(Context::Background(), "tcp", refused, refuse); });
    EXPECT_FALSE(denied.ok()) << refused;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"198.51.100.80", "198.51.100.80"}));
  EXPECT_EQ((*http)->WaitPeers(1).size(), 1u);  // still the first connection alone

  // The responder knows svc.test alone, so this name has no answer and must fail as unresolved,
  // not as a failed connect.
  auto missing = inExit<Result<std::shared_ptr<packetgateway::NativeConn>>>(
      [&] { return (*path)->DialContext(Context::Background(), "tcp", "nowhere.test:80"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrNameNotResolved)) << missing.error().message();

  // Close ends the path: every owned connection is closed and later dials fail.
  EXPECT_FALSE((*path)->Close());
  uint8_t buf[16];
  // Nobody closed this connection directly; closing the path did it.
  EXPECT_TRUE((*conn)->Read(buf).error().Is(kErrClosedConn));
  EXPECT_TRUE((*path)->Validate(Context::Background()).Is(kErrClosedConn));
  // A second Close is harmless and reports no error.
  EXPECT_FALSE((*path)->Close());
}

// The same path validates before the address is removed and fails after it, so the error comes
// from the change and not from the setup.
TEST_F(PhysicalNetnsTest, RemovingThePhysicalAddressChangesThePath) {
  Provider provider(system_);
  auto path = inExit<Result<std::shared_ptr<BoundPath>>>([&] { return provider.Acquire(Context::Background()); });
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_FALSE(inExit<Error>([&] { return (*path)->Validate(Context::Background()); }));
  ASSERT_FALSE(net_.a->Exec({"ip", "addr", "del", "10.77.0.1/24", "dev", net_.a_dev}));
  Error err = inExit<Error>([&] { return (*path)->Validate(Context::Background()); });
  EXPECT_TRUE(err.Is(exitcodes::kPhysicalNetworkChanged)) << err.message();
  // Dials a written-out address, so no DNS is involved. No server was started in this test, and
  // the error must still name the changed network, not a refused connection.
  auto dial = inExit<Result<std::shared_ptr<ownedConn>>>(
      [&] { return (*path)->rawDial(Context::Background(), "tcp", "198.51.100.80:80"); });
  EXPECT_TRUE(dial.error().Is(exitcodes::kPhysicalNetworkChanged)) << dial.error().message();
}

// The /1 routes on vpn0 remain and still cover every IPv4 destination, but they do not stand in
// for a default route on the physical interface.
TEST_F(PhysicalNetnsTest, NoDefaultRouteIsUnavailable) {
  ASSERT_FALSE(net_.a->Exec({"ip", "route", "del", "default"}));
  auto profile = inExit<Result<Profile>>([&] { return capturePhysicalPath(Context::Background(), *system_); });
  ASSERT_FALSE(profile.ok());
  EXPECT_TRUE(profile.error().Is(exitcodes::kPhysicalNetworkUnavailable));
}

TEST_F(PhysicalNetnsTest, RouteOnTheVpnInterfaceIsVpnChanged) {
  // A long tick: only the change notification can trigger the recomputation.
  WatchTimings timings;
  timings.tick = std::chrono::minutes(5);
  timings.debounce = std::chrono::milliseconds(50);
  auto ctx = Context::WithCancel(Context::Background());
  // Started inside the exit namespace, because that is where the links and routes change below.
  auto box = inExit<Result<std::shared_ptr<ChangeMailbox>>>([&] { return Watch(ctx, system_, timings); });
  ASSERT_TRUE(box.ok()) << box.error().message();
  ASSERT_FALSE(net_.a->Exec({"ip", "route", "add", "203.0.113.0/24", "dev", "vpn0"}));
  // The five seconds allowed here are far shorter than the five-minute tick, so a recomputation by
  // tick cannot make this pass.
  auto got = (*box)->Receive(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  EXPECT_EQ(got, EnvironmentChange::kVpnChanged);
  ASSERT_FALSE(net_.a->Exec({"ip", "addr", "add", "10.77.0.9/24", "dev", net_.a_dev}));
  got = (*box)->Receive(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  EXPECT_EQ(got, EnvironmentChange::kNetworkChanged);
  ctx->Cancel();
}

}  // namespace
}  // namespace velora::ternwick::physical
