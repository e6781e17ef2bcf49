// The proxy inside namespaces the test makes: real `unbound` upstream and `dig` clients,
// a held port 53, and a sender from another namespace. The engine's shared task threads
// keep the namespace they were started in, so each case needs a process of its own (ctest
// runs every case alone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/dns/dns_proxy.h"
#include "desktop/dns/dns_proxy_test_util.h"
#include "internal/dnspolicy/dns_servers_test_util.h"
#include "internal/runtime/format.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using dnspolicy::testing::LoopbackServer;
using namespace dnstest;
using testsupport::NetNs;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a TEST body and
// ahead of any namespace work; inside a helper it would leave only the helper.
#define REQUIRE_NETNS()                                                   \
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2"

// Takes any IPv4 text, not just 127.x: ConnectInside also passes a link address. `port` is in host
// order and is swapped here.
sockaddr_in Loopback4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// `unbound` answering the zone "test." from local data on ip:53 inside `ns`, in the
// foreground; killed (by its own process id) when the object goes.
class Unbound {
 public:
  // Returns straight after the fork, before the server can answer, so the caller has to poll until
  // a query succeeds. The directory is named after the namespace, which allows one instance per
  // namespace at a time.
  static std::unique_ptr<Unbound> Start(const testsupport::NetNs& ns, const std::string& ip,
                                        const std::vector<std::string>& localData) {
    auto u = std::unique_ptr<Unbound>(new Unbound());
    u->dir_ = std::filesystem::temp_directory_path() / ("velora-unbound-" + ns.name());
    std::filesystem::create_directories(u->dir_);
    const std::string conf = (u->dir_ / "unbound.conf").string();
    std::ofstream out(conf);
    // Staying in the foreground keeps the forked process id valid for the destructor's signal. The
    // empty chroot and username let the server read its file in the temporary directory without
    // switching root or user. The static zone makes a name under "test." without local data get a
    // negative answer instead of a lookup outside.
    out << "server:\n  interface: " << ip << "\n  port: 53\n  do-daemonize: no\n  use-syslog: no\n"
        << "  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n  directory: \"" << u->dir_.string() << "\"\n"
        << "  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n  module-config: \"iterator\"\n"
        << "  access-control: 0.0.0.0/0 allow\n  local-zone: \"test.\" static\n";
    for (const std::string& line : localData) out << "  local-data: \"" << line << "\"\n";
    out << "remote-control:\n  control-enable: no\n";
    // Closing flushes the file before the fork; otherwise the child could read a partial
    // configuration.
    out.close();
    u->pid_ = ::fork();
    // `ip netns exec` replaces itself with the command, so pid_ ends up being unbound's own id. If
    // the exec fails, _exit ends the copy of the test process without running its destructors or
    // exit handlers.
    if (u->pid_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", ns.name().c_str(), "unbound", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    return u;
  }
  ~Unbound() {
    // pid_ is -1 when no fork succeeded, and kill(-1) would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Reaping the child leaves no zombie and makes sure the server is gone before its directory
      // is deleted.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Unbound() = default;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// One try of one second bounds the wait when no reply is expected and keeps a UDP query to a
// single datagram. The exit status is dropped because callers judge the printed text, which may
// rightly show a timeout. `args` come last, so they can override the defaults.
std::string Dig(const NetNs& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"dig", "+time=1", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  (void)ns.Exec(argv, &out);
  return out;
}

// A socket belongs to the namespace its creating thread is in, so the start has to run inside
// `ns`; the returned proxy can then be used from outside. A failed start is recorded with EXPECT,
// since ASSERT can't be used in a function returning a value, and the proxy is returned all the
// same.
std::unique_ptr<DnsProxy> StartInside(const NetNs& ns, DnsProxyConfig section, DnsProxy::Logger logger,
                                      DnsProxyOptions options = {}) {
  auto proxy = std::make_unique<DnsProxy>(std::move(section), std::move(logger), std::move(options));
  Error err;
  // Two errors are possible: failing to enter the namespace, which takes precedence, and the
  // proxy's own start error carried out through `err`.
  if (Error inside = ns.RunInside([&] { err = proxy->Start(); })) err = inside;
  EXPECT_FALSE(err) << err.message();
  return proxy;
}

TEST(DnsProxyNetnsTest, ServesThroughUnboundToDig) {
  REQUIRE_NETNS();
  auto ns = NetNs::Create("dnsprx");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  auto unbound = Unbound::Start(**ns, "127.0.0.2",
                                {"a.test. 60 IN A 192.0.2.10", "a.test. 60 IN AAAA 2001:db8::10",
                                 "x.blocked.test. 60 IN A 192.0.2.99"});
  std::string ready;
  // Stops at the first good answer; otherwise gives up after 50 rounds of a 100 ms pause plus one
  // dig.
  for (int i = 0; i < 50 && ready.find("192.0.2.10") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = Dig(**ns, {"@127.0.0.2", "a.test", "A", "+short"});
  }
  ASSERT_NE(ready.find("192.0.2.10"), std::string::npos) << "unbound did not come up: " << ready;

  DnsProxyConfig section = DefaultDnsProxyConfig();
  // Port 0 lets the kernel choose a free port, which is read back through GetListenPort below.
  section.Listen = "127.0.0.1:0";
  section.DefaultGroup = "cn";
  section.LocalUpstreams = {{"", "", "127.0.0.2:53", "udp", 5, ""}};
  section.RemoteUpstreams = {{"", "", "127.0.0.2:53", "tcp", 5, ""}};
  // Unbound does hold an A record for x.blocked.test, so the NXDOMAIN expected below can only come
  // from this rule, which is also shown to cover names under blocked.test.
  section.Policies = {{"blocked.test", "", "", "", "block"}};
  auto proxy = StartInside(**ns, section, nullptr);
  const std::string at = "@127.0.0.1";
  const std::string port = proxy->GetListenPort();

  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  const Case cases[] = {
      {{"a.test", "A"}, "192.0.2.10"},
      {{"a.test", "AAAA"}, "2001:db8::10"},
      {{"x.blocked.test", "A"}, "status: NXDOMAIN"},
      {{"+tcp", "a.test", "A"}, "192.0.2.10"},
      {{"+tcp", "a.test", "AAAA"}, "2001:db8::10"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {at, "-p", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = Dig(**ns, args);
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // dig can print the expected address and still complain about the message, for example about
    // missing recursion or a parse error, so finding the answer isn't enough.
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
  }
  proxy->Stop();
}

TEST(DnsProxyNetnsTest, HeldPort53FallsBackTo5353AfterFourAttempts) {
  REQUIRE_NETNS();
  auto ns = NetNs::Create("dnsprx");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  int held = -1;
  // Only UDP port 53 is taken; TCP 53 stays free. The socket keeps holding the port in that
  // namespace after RunInside returns, until it is closed at the end.
  ASSERT_FALSE((*ns)->RunInside([&] {
    held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loopback4("127.0.0.1", 53);
    ::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }));
  DnsProxyConfig section = DefaultDnsProxyConfig();  // listens on 127.0.0.1:53
  LogLines log;
  const auto before = std::chrono::steady_clock::now();
  auto proxy = StartInside(**ns, section, log.sink());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(proxy->GetListenAddr(), "127.0.0.1");
  EXPECT_EQ(proxy->GetListenPort(), "5353");
  // The first attempt isn't logged as a retry, so four attempts give three lines.
  EXPECT_EQ(log.Count("DNS Proxy: retrying 127.0.0.1:53 (attempt"), 3);
  EXPECT_EQ(log.Count("DNS Proxy: port 127.0.0.1:53 failed, trying fallback 127.0.0.1:5353"), 1);
  // The waits add up to 3000 ms; the bound sits 100 ms lower.
  EXPECT_GE(took, std::chrono::milliseconds(2900));  // waits of 0.5, 1 and 1.5 s
  proxy->Stop();
  ::close(held);
}

TEST(DnsProxyNetnsTest, AnswersTheMachineButNotAnotherNamespace) {
  REQUIRE_NETNS();
  auto pair = testsupport::VethPair::Create("dnsprx");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  // Created inside the proxy's namespace because each namespace has its own loopback, and the
  // proxy could not reach a server on another one.
  auto upstream = pair->a->CallInside<std::unique_ptr<LoopbackServer>>([]() -> Result<std::unique_ptr<LoopbackServer>> {
    return LoopbackServer::Udp([](const Bytes& q) {
      const uint8_t ip[4] = {192, 0, 2, 10};
      return std::vector<Bytes>{AnswerA(q, ip)};
    });
  });
  ASSERT_TRUE(upstream.ok());
  DnsProxyConfig section = DefaultDnsProxyConfig();
  // The wildcard address makes the proxy reachable over the link too, so a missing answer to the
  // other namespace comes from the source check and not from an unbound address.
  section.Listen = "0.0.0.0:53";
  section.DefaultGroup = "cn";
  section.LocalUpstreams = {{"", "", (*upstream)->addr(), "udp", 5, ""}};
  auto proxy = StartInside(*pair->a, section, nullptr);
  ASSERT_EQ(proxy->GetListenPort(), "53");

  // A query to the machine's own link address travels over loopback but carries that link address
  // as its source, so accepting only 127.x sources would fail here.
  const std::string self = Dig(*pair->a, {"@" + pair->a_addr, "a.test", "A", "+short"});
  EXPECT_NE(self.find("192.0.2.10"), std::string::npos) << self;
  const std::string loop = Dig(*pair->a, {"@127.0.0.1", "a.test", "A", "+short"});
  EXPECT_NE(loop.find("192.0.2.10"), std::string::npos) << loop;

  const std::string udp = Dig(*pair->b, {"@" + pair->a_addr, "a.test", "A"});
  EXPECT_EQ(udp.find("192.0.2.10"), std::string::npos) << udp;
  const std::string tcp = Dig(*pair->b, {"+tcp", "@" + pair->a_addr, "a.test", "A"});
  EXPECT_EQ(tcp.find("192.0.2.10"), std::string::npos) << tcp;
  // One UDP datagram and one TCP connection, 1 + 1 = 2; dig's default of several tries would raise
  // the count.
  EXPECT_EQ(proxy->ForeignSourceCount(), 2u);
  proxy->Stop();
}

// From the other namespace, one datagram whose source is written as the proxy side's own
// IPv6 address (IPv6 does not drop it on the way in, as IPv4 does).
void SendForgedFromOwnAddress(const NetNs& ns, const std::string& own, uint16_t port, const Bytes& query) {
  // An ASSERT failing here ends only this helper, and the calling test carries on.
  ASSERT_FALSE(ns.RunInside([&] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, own.c_str(), &from.sin6_addr);
    // Source and destination share the address; only the destination gets a port, so the kernel
    // picks the source port.
    sockaddr_in6 to = from;
    to.sin6_port = htons(port);
    // Binding to an address this namespace doesn't own fails without this option, so it must be
    // set before bind.
    EXPECT_EQ(::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on), 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(query.size()));
    ::close(fd);
  }));
}

TEST(DnsProxyNetnsTest, OwnIpv6AddressAsSourceIsTrustedOnlyOverLoopback) {
  REQUIRE_NETNS();
  auto pair = testsupport::VethPair::Create("dnsprx6");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const std::string own = "fd77::1";
  // `nodad` skips duplicate address detection, during which the new address could not yet be
  // bound.
  ASSERT_FALSE(pair->a->Exec({"ip", "-6", "addr", "add", own + "/64", "dev", pair->a_dev, "nodad"}));
  ASSERT_FALSE(pair->b->Exec({"ip", "-6", "addr", "add", "fd77::2/64", "dev", pair->b_dev, "nodad"}));
  // The link takes a moment to carry IPv6 after the addresses come.
  bool reachable = false;
  for (int i = 0; i < 50 && !reachable; ++i) {
    reachable = !pair->b->Exec({"ping", "-6", "-c", "1", "-W", "1", own});
    if (!reachable) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reachable);
  // Shared with the upstream's handler, which holds its own reference, so the counter lives as
  // long as either needs it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto upstream = pair->a->CallInside<std::unique_ptr<LoopbackServer>>([asked]() -> Result<std::unique_ptr<LoopbackServer>> {
    return LoopbackServer::Udp([asked](const Bytes& q) {
      asked->fetch_add(1);
      const uint8_t ip[4] = {192, 0, 2, 10};
      return std::vector<Bytes>{AnswerA(q, ip)};
    });
  });
  ASSERT_TRUE(upstream.ok());
  DnsProxyConfig section = DefaultDnsProxyConfig();
  section.Listen = "[" + own + "]:0";
  section.DefaultGroup = "cn";
  section.LocalUpstreams = {{"", "", (*upstream)->addr(), "udp", 5, ""}};
  auto proxy = StartInside(*pair->a, section, nullptr);
  const std::string port = proxy->GetListenPort();

  SendForgedFromOwnAddress(*pair->b, own, static_cast<uint16_t>(std::stoi(port)), Query("forged.test"));
  // sendto returns before the proxy has read the datagram. Waiting up to 2 s (100 × 20 ms) for the
  // count also gives the zero-questions check below its meaning: by then the query has been
  // handled.
  for (int i = 0; i < 100 && proxy->ForeignSourceCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(proxy->ForeignSourceCount(), 1u);
  EXPECT_EQ(asked->load(), 0) << "the forged query reached the upstream";

  // The machine itself, asking the same address, is answered.
  const std::string self = Dig(*pair->a, {"@" + own, "-p", port, "a.test", "A", "+short"});
  EXPECT_NE(self.find("192.0.2.10"), std::string::npos) << self;
  // Exactly one question, from the machine's own dig; the forged query added none.
  EXPECT_EQ(asked->load(), 1);
  EXPECT_EQ(proxy->ForeignSourceCount(), 1u);
  proxy->Stop();
}

// A TCP connection made inside `ns` to ip:port (IPv4), or -1.
int ConnectInside(const NetNs& ns, const std::string& ip, uint16_t port) {
  int fd = -1;
  (void)ns.RunInside([&] {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = Loopback4(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

TEST(DnsProxyNetnsTest, TcpConnectionsPerNonLoopbackAddressAreCapped) {
  REQUIRE_NETNS();
  auto pair = testsupport::VethPair::Create("dnsprxt");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  DnsProxyConfig section = DefaultDnsProxyConfig();
  section.Listen = "0.0.0.0:0";
  section.DefaultGroup = "cn";
  // The clients in this test send no query, so nothing has to answer at this address.
  section.LocalUpstreams = {{"", "", "127.0.0.1:9", "udp", 5, ""}};
  DnsProxyOptions options;
  options.limits.tcpConnections = 8;  // two per non-loopback address
  auto proxy = StartInside(*pair->a, section, nullptr, options);
  const uint16_t port = static_cast<uint16_t>(std::stoi(proxy->GetListenPort()));

  // Three idle connections from the machine's own link address: the oldest gives way.
  std::vector<int> own;
  for (int i = 0; i < 3; ++i) {
    own.push_back(ConnectInside(*pair->a, pair->a_addr, port));
    ASSERT_GE(own.back(), 0);
    // connect succeeds once the kernel finishes the handshake, before the proxy accepts; the pause
    // lets it take the connections in order, so that own[0] is the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  bool closed = false;
  EXPECT_TRUE(TcpReadAll(own[0], &closed, std::chrono::milliseconds(500)).empty());
  EXPECT_TRUE(closed);
  EXPECT_EQ(proxy->TcpRefusedCount(), 1u);
  // Empty and not closed means the read merely timed out: the two newer connections survived.
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(TcpReadAll(own[i], &closed, std::chrono::milliseconds(100)).empty());
    EXPECT_FALSE(closed) << i;
  }

  // Loopback clients all share 127.0.0.1: four more fit beside them, none is closed.
  std::vector<int> loop;
  for (int i = 0; i < 4; ++i) {
    loop.push_back(ConnectInside(*pair->a, "127.0.0.1", port));
    ASSERT_GE(loop.back(), 0);
  }
  // Gives a late refusal time to show before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(proxy->TcpRefusedCount(), 1u);
  for (int fd : loop) {
    EXPECT_TRUE(TcpReadAll(fd, &closed, std::chrono::milliseconds(50)).empty());
    EXPECT_FALSE(closed);
  }
  for (int fd : own) ::close(fd);
  for (int fd : loop) ::close(fd);
  proxy->Stop();
}

}  // namespace
}  // namespace velora
