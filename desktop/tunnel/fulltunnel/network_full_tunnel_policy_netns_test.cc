// The full tunnel on the Linux route backend and resolver file, in a namespace of the
// test's own: an uplink up0 (default route via 10.81.0.1) and a tunnel adapter vtun0 (a
// veth end standing in for the TUN device, which the route code treats alike).
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/tunnel/fulltunnel/network_full_tunnel_policy.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// A missing file reads as empty text, so a comparison with the expected content fails instead of
// throwing.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the table of the calling thread's namespace, so it belongs inside RunInside. The tests
// compare the whole text, which also exposes a changed metric or protocol.
std::string Routes() {
  std::string out;
  EXPECT_FALSE(testsupport::RunCommand({"ip", "-4", "route", "show", "table", "main"}, &out));
  return out;
}

// The connection's network objects over the namespace's real route table and the test's
// resolver file; built on a thread inside the namespace.
struct Stack {
  Stack(const testsupport::TempDir& dir, const std::string& resolver) : dns(resolver) {
    // A netlink socket stays bound to the namespace of the thread that opens it, which is why the
    // backend cannot be made in SetUp.
    auto made = NewNativeRouteBackend();
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) backend = std::move(*made);
    config = std::make_shared<Config>(DefaultConfig());
    config->ServerHost = "203.0.113.10";
    config->SetDefaultRoute = true;
    config->RouteSync.Enabled = true;
    config->ExcludeRoutes = {"198.51.100.0/24"};
    config->DNS = {"10.99.0.1"};
    config->ManageIPv6 = false;
    // With this off, Prepare skips local network detection, and the bypass consists of the server
    // and the configured exclusion.
    config->ProtectLocalNetwork = false;
    // The name is fixed within the test's folder, so a second Stack over the same folder finds
    // what the first one recorded.
    journalPath = dir / "windows-owned-routes-v1.json";
    NetworkManagerHooks hooks;
    hooks.route_backend = backend.get();
    hooks.route_journal_path = journalPath;
    hooks.adapter_dns = &dns;
    hooks.dns_journal_path = dir / "windows-owned-dns-v1.json";
    hooks.elevated = [] { return true; };
    manager = std::make_unique<NetworkManager>(config, "vtun0", std::move(hooks));
    dnsPath = std::make_unique<AdvancedDnsPath>(*config, *manager, sessionDns);
    NetworkFullTunnelSeams seams;
    seams.routes = backend.get();
    // Must be the manager's own journal path: the manager records the capture routes, and the
    // policy reads them back through a journal object of its own.
    seams.journalPath = journalPath;
    // Looked up at each call, inside the namespace where vtun0 exists.
    seams.tunIndex = []() -> Result<int64_t> { return static_cast<int64_t>(if_nametoindex("vtun0")); };
    // verifyDns and sessionDns stay unset, so Verify checks routes alone and planned exclusions go
    // straight into the configuration.
    policy = std::make_unique<NetworkFullTunnelPolicy>(*manager, *dnsPath, seams);
  }

  // Later members point into earlier ones. Destruction runs in reverse, so the policy goes first
  // and the backend last; keep this order.
  std::unique_ptr<windowsOwnedRouteBackend> backend;
  ResolverFileDns dns;
  std::shared_ptr<Config> config;
  std::string journalPath;
  std::unique_ptr<NetworkManager> manager;
  SessionDnsState sessionDns;
  std::unique_ptr<AdvancedDnsPath> dnsPath;
  std::unique_ptr<NetworkFullTunnelPolicy> policy;
};

class FullTunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs after a skip too, which is why it tests ns_ before restoring the path.
    if (geteuid() != 0 || !testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = testsupport::NetNs::Create("ftpol");
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"},
             {"ip", "addr", "add", "10.81.0.2/24", "dev", "up0"},
             {"ip", "link", "set", "up0p", "up"},
             {"ip", "link", "set", "up0", "up"},
             {"ip", "route", "add", "default", "via", "10.81.0.1", "dev", "up0", "metric", "25"},
             {"ip", "link", "add", "vtun0", "type", "veth", "peer", "name", "vtun0p"},
             {"ip", "link", "set", "vtun0p", "up"},
             {"ip", "addr", "add", "172.16.0.2/32", "dev", "vtun0"},
             {"ip", "link", "set", "vtun0", "up"}}) {
      ASSERT_FALSE(ns_->Exec(argv)) << argv[1] << " " << argv[2] << " " << argv[3];
    }
    std::ofstream(resolver_) << kOriginal;
    // The resolver path is process-wide, so the old one is kept for TearDown.
    savedResolver_ = ResolverConfigPath();
    SetResolverConfigPath(resolver_);
  }
  void TearDown() override {
    if (ns_) SetResolverConfigPath(savedResolver_);
  }

  // The comment line lets the comparisons show that the file comes back byte for byte, not just
  // with the same server.
  static constexpr const char* kOriginal = "# uplink\nnameserver 10.81.0.1\n";
  std::unique_ptr<testsupport::NetNs> ns_;
  testsupport::TempDir dir_{"full-tunnel-netns"};
  // Uses dir_ in its initializer and so must be declared after it.
  const std::string resolver_ = dir_ / "resolv.conf";
  std::string savedResolver_;
};

TEST_F(FullTunnelNetns, BeforeTheGrantNothingCapturesAndTeardownGivesEverythingBack) {
  ASSERT_FALSE(ns_->RunInside([&] {
    const std::string before = Routes();
    Stack stack(dir_, resolver_);
    NetworkFullTunnelPolicy& policy = *stack.policy;

    ASSERT_FALSE(policy.Prepare(Context::Background(), {"203.0.113.10"}));
    std::string prepared = Routes();
    // The ip tool prints a /32 route without its length, hence the bare address.
    EXPECT_NE(prepared.find("203.0.113.10 via 10.81.0.1 dev up0"), std::string::npos) << prepared;
    EXPECT_NE(prepared.find("198.51.100.0/24 via 10.81.0.1 dev up0"), std::string::npos) << prepared;
    EXPECT_EQ(prepared.find("dev vtun0"), std::string::npos) << "no capture before the grant:\n" << prepared;
    EXPECT_EQ(FileText(resolver_), kOriginal);

    ASSERT_FALSE(policy.Activate(Context::Background()));
    std::string active = Routes();
    // The two halves together span IPv4 and win over the default route by prefix length, so that
    // route can stay in the table.
    EXPECT_NE(active.find("0.0.0.0/1 dev vtun0"), std::string::npos) << active;
    EXPECT_NE(active.find("128.0.0.0/1 dev vtun0"), std::string::npos) << active;
    EXPECT_NE(FileText(resolver_).find("nameserver 10.99.0.1"), std::string::npos) << FileText(resolver_);
    EXPECT_FALSE(policy.Verify(Context::Background()));

    // A split default deleted by hand: the next grant fails (and closes the session).
    ASSERT_FALSE(testsupport::RunCommand({"ip", "route", "del", "128.0.0.0/1", "dev", "vtun0"}));
    EXPECT_TRUE(policy.Verify(Context::Background()));

    // Withdrawal, then the engine's teardown of what the journal still owns.
    ASSERT_FALSE(policy.Withdraw(Context::Background()));
    // Withdraw took back just the "vpn" kind and succeeded although one of those routes was
    // already gone. Recovery without a kind filter now removes the server and exclusion routes as
    // well.
    windowsRouteJournal journal{stack.journalPath, stack.backend.get(), {}};
    ASSERT_FALSE(journal.RecoverContext(Context::Background()));
    EXPECT_EQ(Routes(), before);
    EXPECT_EQ(FileText(resolver_), kOriginal);
  }));
}

TEST_F(FullTunnelNetns, AStartAfterACrashInTheActiveTunnelLeavesNothingBehind) {
  ASSERT_FALSE(ns_->RunInside([&] {
    const std::string before = Routes();
    {
      // The process dies here: no withdrawal, no teardown; only the journals and the
      // kernel's routes remain.
      Stack crashed(dir_, resolver_);
      ASSERT_FALSE(crashed.policy->Prepare(Context::Background(), {"203.0.113.10"}));
      ASSERT_FALSE(crashed.policy->Activate(Context::Background()));
      // Shows that something was left to repair; otherwise the equality at the end would prove
      // nothing.
      ASSERT_NE(Routes(), before);
    }
    Stack next(dir_, resolver_);
    // This Stack never ran Prepare, so the repair has only the journals in the shared folder to
    // work from.
    ASSERT_FALSE(next.manager->repairWindowsResidualNetwork());
    EXPECT_EQ(Routes(), before);
    EXPECT_EQ(FileText(resolver_), kOriginal);
    // With both journals gone, a further start finds no recorded ownership to act on.
    EXPECT_FALSE(std::filesystem::exists(next.journalPath));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "windows-owned-dns-v1.json"));
  }));
}

}  // namespace
}  // namespace velora
