// RouteSyncManager on the real Linux route table, in a network namespace of the test's
// own with a TUN whose descriptor the test holds open (a TUN without one has no carrier,
// and its routes read "linkdown").
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/network/routesync/route_sync_manager.h"
#include "internal/jsontext/json_text.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using testsupport::NetNs;

constexpr const char* kTun = "rstun0";
constexpr const char* kVpnIP = "10.200.0.2";

// Runs every command inside the namespace and counts the route mutations.
class NamespaceRunner : public gatewayRunner {
 public:
  // The namespace name is stored and put in front of each command as `ip netns exec <name>`, so
  // the manager under test builds its commands without knowing about the namespace.
  explicit NamespaceRunner(std::string ns) : ns_(std::move(ns)) {}
  CommandOutput Run(const Ctx& ctx, const gatewayCommand& command) override {
    gatewayCommand wrapped{"/usr/sbin/ip", {"netns", "exec", ns_, command.Program}, command.Input};
    wrapped.Args.insert(wrapped.Args.end(), command.Args.begin(), command.Args.end());
    // Counts the words "add" and "delete" in the manager's own arguments, not in the wrapper, so
    // table and rule reads leave the counter alone and an unchanged count means no route was
    // touched.
    for (const std::string& a : command.Args) {
      if (a == "add" || a == "delete") ++mutations;
    }
    return runProcess(ctx, wrapped);
  }
  std::atomic<int> mutations{0};

 private:
  std::string ns_;
};

class RouteSyncNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = NetNs::Create("vrsync");
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    Error opened;
    // A TUN belongs to the network namespace in which /dev/net/tun was opened, so both the open
    // and the ioctl run inside. `opened` carries their failure out of the lambda, with errno read
    // right after the failing call.
    ASSERT_TRUE(ns_->RunInside([&] {
                     tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                     ifreq ifr{};
                     ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                     // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name
                     // terminated.
                     std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
                     if (tun_fd_ < 0 || ::ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) opened = Error::New(std::strerror(errno));
                   }).ok());
    ASSERT_TRUE(opened.ok()) << opened.message();
    Exec({"ip", "addr", "add", std::string(kVpnIP) + "/32", "dev", kTun});
    Exec({"ip", "link", "set", kTun, "up"});
    Exec({"ip", "link", "add", "rsv0", "type", "veth", "peer", "name", "rsv1"});
    Exec({"ip", "addr", "add", "10.60.0.1/24", "dev", "rsv0"});
    Exec({"ip", "link", "set", "rsv0", "up"});
    journal_ = testsupport::PathUtf8(dir_.path() / "routes" / "device-1.json");
  }
  // Runs after a skipped SetUp too, when the descriptor is still -1. Closing it removes the TUN,
  // which is not persistent.
  void TearDown() override {
    if (tun_fd_ >= 0) ::close(tun_fd_);
  }

  // ASSERT needs a void function and leaves only this helper on failure; the calling test goes on
  // with the failure recorded.
  void Exec(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_TRUE(ns_->Exec(argv, &out).ok()) << out;
  }
  std::string Output(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_TRUE(ns_->Exec(argv, &out).ok()) << out;
    return out;
  }

  // Builds a manager bound to the namespace and the shared journal. Each call replaces runner_, so
  // the mutation counter a test reads is that of the manager made last. The lambda keeps a bare
  // pointer to the namespace, so a manager must not outlive the fixture.
  std::unique_ptr<RouteSyncManager> Manager() {
    auto m = std::make_unique<RouteSyncManager>(RouteSyncConfig{true, "https://control.test", journal_}, "device-1");
    m->platform = "linux";
    runner_ = std::make_shared<NamespaceRunner>(ns_->name());
    m->runner = runner_;
    NetNs* ns = ns_.get();
    // The listing has to run inside the namespace as well; otherwise the manager would look for
    // the TUN among the host's interfaces.
    m->interfaces = [ns]() {
      return ns->CallInside<std::vector<routeSyncInterface>>([] { return inspectRouteSyncInterfaces(); });
    };
    return m;
  }
  // The rows of one prefix in the namespace's main table.
  nlohmann::json Routes(const std::string& prefix) {
    // `exact` leaves out covering and narrower routes, so an empty result means this very prefix
    // has no row.
    return jsontext::Parse(Output({"ip", "-j", "route", "show", "exact", prefix}));
  }
  static Ctx Timeout() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(10)); }

  std::unique_ptr<NetNs> ns_;
  int tun_fd_ = -1;
  testsupport::TempDir dir_;
  std::string journal_;
  std::shared_ptr<NamespaceRunner> runner_;
};

TEST_F(RouteSyncNetnsTest, ApplyOwnsRouteAndSameSetRunsNoCommand) {
  auto m = Manager();
  ASSERT_TRUE(m->Recover().ok());
  ASSERT_TRUE(m->Start(kTun, kVpnIP, {"192.0.2.1"}).ok());
  Error err = m->Apply(Timeout(), {"10.9.0.0/24"});
  ASSERT_TRUE(err.ok()) << err.message();
  nlohmann::json rows = Routes("10.9.0.0/24");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // Searching the dumped JSON works whether `ip` prints the protocol as a number or as a string.
  EXPECT_EQ(rows[0]["protocol"].dump().find("242") != std::string::npos, true) << rows.dump();
  const uint64_t metric = rows[0]["metric"].get<uint64_t>();
  // The metric must lie between 1073741824 and 2147483647; lower metrics win on Linux, so an
  // ordinary route to the same prefix is preferred to ours.
  EXPECT_GE(metric, 1ull << 30);
  EXPECT_LT(metric, 1ull << 31);
  EXPECT_EQ(m->state()->Routes.at("10.9.0.0/24"), "created");
  EXPECT_NE(testsupport::ReadTestFile(journal_).find("\"10.9.0.0/24\": \"created\""), std::string::npos);

  // The count is taken after the first Apply, so only commands of the repeated one can change it.
  const int before = runner_->mutations.load();
  ASSERT_TRUE(m->Apply(Timeout(), {"10.9.0.0/24"}).ok());
  EXPECT_EQ(runner_->mutations.load(), before);

  // A new set replaces the old route.
  ASSERT_TRUE(m->Apply(Timeout(), {"10.10.0.0/16"}).ok());
  EXPECT_TRUE(Routes("10.9.0.0/24").empty());
  EXPECT_EQ(Routes("10.10.0.0/16").size(), 1u);

  ASSERT_TRUE(m->Stop().ok());
  EXPECT_TRUE(Routes("10.10.0.0/16").empty());
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_EQ(m->Apply(Timeout(), {"10.9.0.0/24"}).message(), "route session is not active");
}

TEST_F(RouteSyncNetnsTest, RefusalsWithdrawEverything) {
  auto m = Manager();
  ASSERT_TRUE(m->Start(kTun, kVpnIP, {"192.0.2.1"}).ok());
  ASSERT_TRUE(m->Apply(Timeout(), {"10.9.0.0/24"}).ok());
  EXPECT_EQ(m->Apply(Timeout(), {"10.9.0.0/24", "10.60.0.0/24"}).message(),
            "route 10.60.0.0/24 overlaps local network 10.60.0.0/24 on rsv0");
  EXPECT_EQ(m->Apply(Timeout(), {"192.0.2.0/24"}).message(),
            "route 192.0.2.0/24 would intercept protected VPN/control address 192.0.2.1");
  // Puts a route back first, so that the refusal below has something to withdraw.
  ASSERT_TRUE(m->Apply(Timeout(), {"10.9.0.0/24"}).ok());
  // Preference 100 comes before the standard main rule at 32766, making the namespace's policy
  // routing non-default.
  Exec({"ip", "rule", "add", "pref", "100", "from", "all", "lookup", "main"});
  EXPECT_EQ(m->Apply(Timeout(), {"10.9.0.0/24"}).message(),
            "custom policy routing is not supported by route synchronization");
  EXPECT_TRUE(Routes("10.9.0.0/24").empty());  // fail closed
  EXPECT_TRUE(m->state()->Routes.empty());
  ASSERT_TRUE(m->Stop().ok());
}

TEST_F(RouteSyncNetnsTest, ForeignRouteConflictsAndHandChangedRouteIsKept) {
  auto m = Manager();
  ASSERT_TRUE(m->Start(kTun, kVpnIP, {}).ok());
  // The foreign /16 covers the requested /24 and sits on the session's own TUN, so the device
  // alone does not make a row ours.
  Exec({"ip", "route", "add", "10.30.0.0/16", "dev", kTun});
  EXPECT_EQ(m->Apply(Timeout(), {"10.30.1.0/24"}).message(),
            "route 10.30.1.0/24 conflicts with existing OS route 10.30.0.0/16 on rstun0");
  ASSERT_TRUE(m->Apply(Timeout(), {"10.9.0.0/24"}).ok());
  const std::string metric = std::to_string(m->state()->Metric);
  // Linux tells routes apart by prefix and metric, so reusing the metric overwrites our row in
  // place. Only the protocol then betrays the change, and that is enough for the ownership test to
  // fail.
  Exec({"ip", "route", "replace", "10.9.0.0/24", "dev", kTun, "proto", "static", "metric", metric});
  // An empty set asks for the withdrawal of every route, which must stop at a row that is no
  // longer ours.
  EXPECT_EQ(m->Apply(Timeout(), {}).message(), "route 10.9.0.0/24 was changed by another owner; retaining it and its journal");
  EXPECT_EQ(Routes("10.9.0.0/24").size(), 1u);
  EXPECT_EQ(m->state()->Routes.count("10.9.0.0/24"), 1u);
  // Stop cannot delete the changed row either, so it reports failure and leaves both row and
  // journal behind.
  EXPECT_FALSE(m->Stop().ok());
  EXPECT_EQ(Routes("10.9.0.0/24").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(journal_));
}

TEST_F(RouteSyncNetnsTest, TunWithoutDescriptorIsNeverOwned) {
  // `ip tuntap` makes a persistent TUN that no process holds open. Its name and address match what
  // Start is given, so the refusal comes from the missing descriptor.
  Exec({"ip", "tuntap", "add", "mode", "tun", "name", "rstun1"});
  Exec({"ip", "addr", "add", "10.201.0.2/32", "dev", "rstun1"});
  Exec({"ip", "link", "set", "rstun1", "up"});
  auto m = Manager();
  EXPECT_EQ(m->Start("rstun1", "10.201.0.2", {}).message(), "route session TUN does not own the negotiated VPN address");
}

// The child applies two routes and is killed without a Stop, which leaves routes and journal
// behind. The parent holds the same TUN descriptor, so the device and its routes outlive the
// child.
TEST_F(RouteSyncNetnsTest, KilledOwnerIsRecoveredByAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto m = Manager();
    const bool ok = m->Start(kTun, kVpnIP, {}).ok() && m->Apply(Timeout(), {"10.9.0.0/24", "10.11.0.0/16"}).ok();
    const char byte = ok ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has finished Apply, so the kill cannot land halfway through it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is killed and reaped, so a failed setup leaves no paused process
  // behind.
  ASSERT_EQ(byte, '1');
  // It shares the TUN but is not in the journal, so recovery has to leave it in place.
  Exec({"ip", "route", "add", "10.12.0.0/16", "dev", kTun});  // somebody else's
  ASSERT_EQ(Routes("10.9.0.0/24").size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(journal_));

  auto m = Manager();
  auto fresh = Manager();
  // Start must refuse while the journal exists, or the record of the dead session's routes would
  // be lost.
  ASSERT_TRUE(m->Start(kTun, kVpnIP, {}).message() == "route journal exists; recover it before starting a new session");
  Error err = fresh->Recover();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(Routes("10.9.0.0/24").empty());
  EXPECT_TRUE(Routes("10.11.0.0/16").empty());
  EXPECT_EQ(Routes("10.12.0.0/16").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

// The interface listing carries IPv6 addresses with their on-link prefixes: the tunnel's
// own IPv6 address belongs to its identity, and an IPv6 grant over a local IPv6 network
// is refused like an IPv4 one.
TEST_F(RouteSyncNetnsTest, InterfacesListIPv6AddressesWithTheirPrefixes) {
  // `nodad` skips duplicate address detection, so the address is usable at once instead of staying
  // tentative.
  Exec({"ip", "-6", "addr", "add", "fd00:60::1/64", "dev", "rsv0", "nodad"});
  Exec({"ip", "-6", "addr", "add", "fd00:61::2/128", "dev", kTun, "nodad"});
  auto m = Manager();
  Result<std::vector<routeSyncInterface>> listed = m->interfaces();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::map<std::string, std::vector<std::string>> byName;
  for (const routeSyncInterface& iface : *listed) byName[iface.Name] = iface.Addresses;
  auto has = [&](const std::string& name, const std::string& address) {
    // An interface missing from the listing yields an empty list here, so the check fails instead
    // of throwing.
    const std::vector<std::string>& a = byName[name];
    return std::find(a.begin(), a.end(), address) != a.end();
  };
  EXPECT_TRUE(has("rsv0", "10.60.0.1/24"));
  EXPECT_TRUE(has("rsv0", "fd00:60::1/64"));
  EXPECT_TRUE(has(kTun, "fd00:61::2/128"));
}

}  // namespace
}  // namespace velora
