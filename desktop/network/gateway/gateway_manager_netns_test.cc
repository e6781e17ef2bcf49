// The gateway on a real Linux stack: three namespaces (the tunnel side with a VPN
// peer, the gateway, a LAN host), iptables chains, jumps and return routes made by the
// manager, TCP and UDP services on the LAN host reached through NAT and routed mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_unix_rules.h"
#include "testsupport/netns.h"
#include "testsupport/reach_services.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using testsupport::NetNs;
using testsupport::RunCommand;

constexpr const char* kPeer = "10.8.0.5";
constexpr const char* kLANHost = "192.168.77.10";
constexpr const char* kGatewayLAN = "192.168.77.1";

// Runs commands on the host; while gathering, each iptables command waits until `together`
// of them have started (or its context's time is up) before it runs.
class GatheringRunner : public gatewayRunner {
 public:
  // Commands other than iptables pass straight through. A wait that times out still hands its
  // command on, so a failed gathering shows as an ended context and not as a hang.
  CommandOutput Run(const Ctx& ctx, const gatewayCommand& command) override {
    if (std::filesystem::path(command.Program).filename() == "iptables") {
      std::unique_lock lock(mu_);
      ++started_;
      // Each arrival wakes the others to count again. With together_ at 6, five commands block and
      // the sixth lets all go; mu_ is released before the command runs, so they really run side by
      // side.
      arrived_.notify_all();
      const auto deadline = ctx->Deadline().value_or(Clock::now() + std::chrono::seconds(30));
      arrived_.wait_until(lock, deadline, [&] { return together_ == 0 || started_ >= together_; });
    }
    return host_.Run(ctx, command);
  }
  // Counts from zero again; 0 lets every command through at once.
  void Gather(size_t together) {
    // Commands already waiting are not woken, so call this while none is running.
    std::lock_guard lock(mu_);
    started_ = 0;
    together_ = together;
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  gatewayExecRunner host_;
  std::mutex mu_;
  std::condition_variable arrived_;
  size_t started_ = 0;
  size_t together_ = 0;
};

// Builds the three namespaces and their links anew for each test. Managers made from Section()
// within one test share a state file and a forwarding lock path, which the tests of rivals and
// recovery rely on.
class LanGatewayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns() || access("/usr/sbin/iptables", X_OK) != 0) {
      GTEST_SKIP() << "needs root, network namespaces and iptables";
    }
    auto peer = NetNs::Create("gwpeer");
    auto gw = NetNs::Create("gwgate");
    auto lan = NetNs::Create("gwlan");
    ASSERT_TRUE(peer.ok() && gw.ok() && lan.ok());
    peer_ = std::move(*peer);
    gw_ = std::move(*gw);
    lan_ = std::move(*lan);
    // Tunnel side: peer "p0" <-> gateway "gwtun"; LAN: gateway "gwlan0" <-> host "h0".
    Ip({"link", "add", "p0", "netns", peer_->name(), "type", "veth", "peer", "name", "gwtun", "netns", gw_->name()});
    // Each end of the pair is created directly in its own namespace, so nothing needs moving
    // afterwards.
    Ip({"link", "add", "h0", "netns", lan_->name(), "type", "veth", "peer", "name", "gwlan0", "netns", gw_->name()});
    In(*peer_, {"ip", "addr", "add", "10.99.0.1/30", "dev", "p0"});
    In(*peer_, {"ip", "addr", "add", std::string(kPeer) + "/32", "dev", "p0"});
    In(*peer_, {"ip", "link", "set", "p0", "up"});
    In(*peer_, {"ip", "route", "add", "192.168.77.0/24", "via", "10.99.0.2", "src", kPeer});
    In(*gw_, {"ip", "addr", "add", "10.99.0.2/30", "dev", "gwtun"});
    In(*gw_, {"ip", "link", "set", "gwtun", "up"});
    In(*gw_, {"ip", "addr", "add", std::string(kGatewayLAN) + "/24", "dev", "gwlan0"});
    In(*gw_, {"ip", "link", "set", "gwlan0", "up"});
    // The LAN host gets no route beyond its own /24. It can answer the peer only if NAT hides the
    // peer's address or a test adds a route.
    In(*lan_, {"ip", "addr", "add", std::string(kLANHost) + "/24", "dev", "h0"});
    In(*lan_, {"ip", "link", "set", "h0", "up"});
  }

  void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_TRUE(RunCommand(argv, &out).ok()) << out;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  static void In(const NetNs& ns, const std::vector<std::string>& argv) {
    std::string out;
    Error err = ns.Exec(argv, &out);
    ASSERT_TRUE(err.ok()) << err.message() << " " << out;
  }
  // The command's error is dropped, so callers judge by the output alone.
  static std::string Out(const NetNs& ns, const std::vector<std::string>& argv) {
    std::string out;
    (void)ns.Exec(argv, &out);
    return out;
  }

  GatewayConfig Section(const std::string& mode, bool manage_forwarding) {
    GatewayConfig c;
    c.Enabled = true;
    c.Mode = mode;
    c.LANInterface = "gwlan0";
    c.PublishedCIDRs = {"192.168.77.0/24"};
    c.AllowedSources = {"10.8.0.0/24"};
    c.StateFile = dir_ / "gateway.json";
    c.ManageForwarding = manage_forwarding;
    return c;
  }
  gatewayManagerOptions Options() {
    gatewayManagerOptions o;
    // A lock path inside the test's directory keeps the tests apart from a real gateway on the
    // same machine.
    o.forwarding_lock_path = dir_ / "forwarding/forwarding.lock";
    return o;
  }
  // Runs fn with the calling thread inside the gateway namespace.
  template <class T>
  T InGateway(const std::function<T()>& fn) {
    // RunInside takes a callback without a result, so the value is carried out through the
    // optional. Commands the manager starts inherit the thread's network namespace, which is why
    // its calls go through here.
    std::optional<T> out;
    EXPECT_TRUE(gw_->RunInside([&] { out.emplace(fn()); }).ok());
    return std::move(*out);
  }

  // The LAN host's TCP and UDP services on port 7777 reached from the peer: the source
  // addresses the host saw ("tcp udp", "none" for one not reached).
  std::string ReachLANServices(time_t wait_seconds = 3) {
    return testsupport::ReachTcpAndUdpServices(*lan_, *peer_, kLANHost, 7777, wait_seconds);
  }

  // Both tables in one string, filter before nat, so one search covers chains, jumps and
  // masquerading.
  std::string GatewayRules() {
    return Out(*gw_, {"iptables", "-w", "5", "-t", "filter", "-S"}) + Out(*gw_, {"iptables", "-w", "5", "-t", "nat", "-S"});
  }
  std::string ReturnRoute() { return Out(*gw_, {"ip", "-4", "route", "show", "exact", "10.8.0.0/24"}); }

  testsupport::TempDir dir_{"gateway-netns"};
  std::unique_ptr<NetNs> peer_, gw_, lan_;
};

TEST_F(LanGatewayNetnsTest, NatStartReachesTcpAndUdpAndStopLeavesNothing) {
  // Starting with forwarding off makes the manager switch it on, so both the recorded change and
  // its undoing can be seen.
  In(*gw_, {"sysctl", "-qw", "net.ipv4.ip_forward=0"});
  GatewayManager manager(Section("nat", true), Options());
  ASSERT_TRUE(InGateway<Error>([&] { return manager.Start("gwtun", "10.99.0.2"); }).ok());
  ASSERT_TRUE(manager.IsActive());
  // The chain name, the rule comments and the route metric checked below all derive from this
  // owner.
  const std::string owner = manager.journal()->owner;
  const std::string rules = GatewayRules();
  EXPECT_NE(rules.find("-N " + linuxGatewayChain(owner, false)), std::string::npos);
  EXPECT_NE(rules.find("-A POSTROUTING -o gwlan0 -m comment --comment \"sstp-gateway:" + owner), std::string::npos);
  EXPECT_NE(rules.find("-A FORWARD -i gwtun -m comment --comment \"sstp-gateway:" + owner), std::string::npos) << rules;
  EXPECT_NE(ReturnRoute().find("dev gwtun proto static scope link metric " +
                               std::to_string(linuxGatewayRouteMetric(owner))),
            std::string::npos)
      << ReturnRoute();
  EXPECT_EQ(Out(*gw_, {"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
  EXPECT_EQ(manager.journal()->forwarding_before, "0");
  EXPECT_TRUE(manager.journal()->forwarding_changed);

  EXPECT_EQ(ReachLANServices(), std::string(kGatewayLAN) + " " + kGatewayLAN) << "masqueraded onto the LAN address";
  Error nat_health = InGateway<Error>([&] { return manager.Health(Context::Background()); });
  EXPECT_TRUE(nat_health.ok()) << nat_health.message();

  // A second forwarding-managing gateway on the machine fails at the forwarding lock.
  GatewayConfig other = Section("nat", true);
  // Its own ID and state file give the second manager its own state lock and no journal to
  // recover, so the forwarding lock is the first thing the two share.
  other.ID = "other";
  other.StateFile = dir_ / "other.json";
  GatewayManager second(other, Options());
  Error refused = InGateway<Error>([&] { return second.Start("gwtun", "10.99.0.2"); });
  EXPECT_NE(refused.message().find("advanced state is in use"), std::string::npos) << refused.message();

  ASSERT_TRUE(InGateway<Error>([&] { return manager.Stop(); }).ok());
  EXPECT_EQ(GatewayRules().find("sstp-gateway"), std::string::npos) << GatewayRules();
  EXPECT_EQ(ReturnRoute(), "");
  EXPECT_EQ(Out(*gw_, {"sysctl", "-n", "net.ipv4.ip_forward"}), "0\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gateway.json"));
  // A failure is expected here, so one second of waiting is enough.
  EXPECT_EQ(ReachLANServices(1), "none none");
}

TEST_F(LanGatewayNetnsTest, RoutedModeKeepsThePeerSource) {
  // This gateway does not manage forwarding, so it must be on beforehand.
  In(*gw_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  // Nothing rewrites the source in routed mode, so the host needs its own way back to the peer.
  In(*lan_, {"ip", "route", "add", "10.8.0.0/24", "via", kGatewayLAN});
  GatewayManager manager(Section("routed", false), Options());
  Error started = InGateway<Error>([&] { return manager.Start("gwtun", "10.99.0.2"); });
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_NE(ReturnRoute().find("dev gwtun"), std::string::npos);
  EXPECT_EQ(ReachLANServices(), std::string(kPeer) + " " + kPeer);
  // The packet filter admits on-link LAN destinations only.
  EXPECT_TRUE(InGateway<bool>([&] {
    // The smallest UDP packet over IPv4: 0x45 is version 4 with a header of five 32-bit words, 20
    // bytes, and 8 bytes of UDP header make the total of 28. Protocol 17 is UDP; the source starts
    // at byte 12, the destination at byte 16.
    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[3] = 28;
    packet[9] = 17;
    inet_pton(AF_INET, kPeer, &packet[12]);
    inet_pton(AF_INET, kLANHost, &packet[16]);
    const bool on_link = manager.AllowsPacket(packet);
    // One network further on: neither published nor on-link at gwlan0, so the same packet must now
    // be dropped.
    inet_pton(AF_INET, "192.168.78.10", &packet[16]);
    return on_link && !manager.AllowsPacket(packet);
  }));
  Error routed_health = InGateway<Error>([&] { return manager.Health(Context::Background()); });
  EXPECT_TRUE(routed_health.ok()) << routed_health.message();
  ASSERT_TRUE(InGateway<Error>([&] { return manager.Stop(); }).ok());
  EXPECT_EQ(ReturnRoute(), "");
}

TEST_F(LanGatewayNetnsTest, ForeignRuleKeepsTheChainAndMovedJumpFailsHealth) {
  In(*gw_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  GatewayManager manager(Section("nat", false), Options());
  ASSERT_TRUE(InGateway<Error>([&] { return manager.Start("gwtun", "10.99.0.2"); }).ok());
  const std::string owner = manager.journal()->owner;
  const std::string chain = linuxGatewayChain(owner, false);

  // Inserted at position 1, this rule pushes the gateway's jump down to second place. The jump is
  // still there, but traffic from this source would be accepted before reaching it, and health
  // must notice.
  In(*gw_, {"iptables", "-w", "5", "-I", "FORWARD", "1", "-s", "203.0.113.9", "-j", "ACCEPT"});
  Error health = InGateway<Error>([&] { return manager.Health(Context::Background()); });
  EXPECT_EQ(health.message(), "gateway firewall hook no longer has the installed priority");
  In(*gw_, {"iptables", "-w", "5", "-D", "FORWARD", "-s", "203.0.113.9", "-j", "ACCEPT"});
  health = InGateway<Error>([&] { return manager.Health(Context::Background()); });
  EXPECT_TRUE(health.ok()) << health.message();

  // This time the rule goes into the gateway's own chain, so removing the chain would destroy a
  // rule the manager did not make.
  In(*gw_, {"iptables", "-w", "5", "-I", chain, "1", "-s", "203.0.113.9", "-j", "ACCEPT"});
  Error stopped = InGateway<Error>([&] { return manager.Stop(); });
  EXPECT_NE(stopped.message().find("foreign rules found in gateway chain " + chain + "; leaving it for inspection"),
            std::string::npos)
      << stopped.message();
  EXPECT_NE(GatewayRules().find("-N " + chain), std::string::npos);
  EXPECT_NE(ReturnRoute(), "") << "routes stay while the rules could not be removed";
  // Read from disk, not from the manager, because the next recovery has only the file to go by.
  auto journal = readGatewayState(dir_ / "gateway.json");
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(journal->recorded_phase, "cleanup_failed");

  In(*gw_, {"iptables", "-w", "5", "-D", chain, "-s", "203.0.113.9", "-j", "ACCEPT"});
  // The same manager can recover: the failed stop cleared its ready flag and released its locks,
  // and the foreign rule is gone by now.
  Error recovered = InGateway<Error>([&] { return manager.Recover(); });
  ASSERT_TRUE(recovered.ok()) << recovered.message();
  EXPECT_EQ(GatewayRules().find("sstp-gateway"), std::string::npos);
  EXPECT_EQ(ReturnRoute(), "");
}

TEST_F(LanGatewayNetnsTest, KilledGatewayIsUndoneByRecoverAndNothingElse) {
  In(*gw_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  In(*gw_, {"iptables", "-w", "5", "-A", "FORWARD", "-s", "203.0.113.7", "-j", "ACCEPT"});
  // This route resembles the gateway's own, with the same device and the same `proto static`, so
  // recovery must not take those two for proof of ownership.
  In(*gw_, {"ip", "route", "add", "10.50.0.0/24", "dev", "gwtun", "proto", "static"});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string netns_path = "/var/run/netns/" + gw_->name();
  const GatewayConfig section = Section("nat", true);
  const gatewayManagerOptions options = Options();
  // A separate process is needed because its death must leave rules, routes and journal behind
  // with no destructor or Stop run.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int fd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    // The child enters the namespace for good, as it runs nothing else there but the gateway.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
    GatewayManager held(section, options);
    const char result = held.Start("gwtun", "10.99.0.2").ok() ? 'y' : 'n';
    if (write(ready[1], &result, 1) != 1) _exit(3);
    // Keeps the gateway and its locks alive until the kill.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before reporting ends the read below
  // with 0 bytes instead of blocking it forever.
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  ASSERT_EQ(result, 'y');
  EXPECT_NE(GatewayRules().find("sstp-gateway"), std::string::npos);

  // It has the same state file as the child, so it finds the journal but cannot take the state
  // lock.
  GatewayManager rival(Section("nat", true), Options());
  Error busy = InGateway<Error>([&] { return rival.Recover(); });
  EXPECT_NE(busy.message().find("advanced state is in use"), std::string::npos) << busy.message();

  kill(child, SIGKILL);
  int status = 0;
  // Once the child has been reaped its descriptors are closed and its locks free, so the recovery
  // below cannot lose a race with its exit.
  waitpid(child, &status, 0);

  GatewayManager next(Section("nat", true), Options());
  // A new manager knows nothing of the child's gateway but what the journal tells it.
  ASSERT_TRUE(InGateway<Error>([&] { return next.Recover(); }).ok());
  const std::string rules = GatewayRules();
  EXPECT_EQ(rules.find("sstp-gateway"), std::string::npos) << rules;
  EXPECT_NE(rules.find("-A FORWARD -s 203.0.113.7/32 -j ACCEPT"), std::string::npos) << "a foreign rule stays";
  EXPECT_EQ(ReturnRoute(), "");
  EXPECT_NE(Out(*gw_, {"ip", "-4", "route", "show", "exact", "10.50.0.0/24"}), "") << "a foreign route stays";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gateway.json"));
  // The journal recorded forwarding as it was ("1"), so it is left on.
  EXPECT_EQ(Out(*gw_, {"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
}

// The health check's firewall reads do not queue behind one another: on a busy host each
// command waits mostly for a processor, and a dozen of them one after another outlast the
// check's share of a short heartbeat tick although the gateway is intact.
TEST_F(LanGatewayNetnsTest, HealthRunsItsFirewallReadsTogether) {
  auto runner = std::make_shared<GatheringRunner>();
  gatewayManagerOptions options = Options();
  options.runner = runner;
  GatewayManager manager(Section("nat", true), options);
  ASSERT_TRUE(InGateway<Error>([&] { return manager.Start("gwtun", "10.99.0.2"); }).ok());
  // Resets the count after the start's own commands, so the first check measures only the iptables
  // commands of one health run.
  runner->Gather(0);
  Error health = InGateway<Error>([&] { return manager.Health(Context::Background()); });
  ASSERT_TRUE(health.ok()) << health.message();
  const size_t reads = runner->started();
  // With a single command, gathering would prove nothing.
  ASSERT_GT(reads, 1u);

  runner->Gather(reads);  // no read answers before every read of the check has started
  // If the reads ran one after another, the first would wait for companions that never come until
  // the 10 seconds are over, and the check would fail.
  const Ctx limited = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  health = InGateway<Error>([&] { return manager.Health(limited); });
  EXPECT_TRUE(health.ok()) << health.message();
  // The same number again: the second check neither skipped a read nor repeated one.
  EXPECT_EQ(runner->started(), reads);

  runner->Gather(0);
  ASSERT_TRUE(InGateway<Error>([&] { return manager.Stop(); }).ok());
}

}  // namespace
}  // namespace velora
