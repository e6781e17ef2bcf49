// The proxy on 127.0.0.1:0 in front of upstreams made by the test.
#include "desktop/dns/dns_proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "desktop/dns/dns_proxy_test_util.h"
#include "internal/dnspolicy/dns_servers_test_util.h"
#include "internal/runtime/format.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

using dnspolicy::testing::LoopbackServer;
using namespace dnstest;

// Drives DnsProxy through its public calls and over loopback sockets, checking replies, counters
// and log lines. Section builds the usual configuration: a port chosen by the system, the same
// test upstream in both groups, and a block rule for blocked.test; tests then change the fields
// they are about. Queries go from a test client through the proxy to a LoopbackServer, whose own
// count shows what the cache or a limit kept away from it. The port is known only after Start, and
// several tests depend on the ratio between their delays and the limits they set.
DnsProxyConfig Section(const std::string& upstream) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = "127.0.0.1:0";
  c.DefaultGroup = "cn";
  c.LocalUpstreams = {{"", "", upstream, "udp", 5, ""}};
  c.RemoteUpstreams = {{"", "", upstream, "udp", 5, ""}};
  c.Policies = {{"blocked.test", "", "", "", "block"}};
  return c;
}

// Three waits allow four listen attempts. At 10 ms each, the tests that fail to bind stay quick,
// and the log text checked below contains this value.
DnsProxyOptions Fast() {
  DnsProxyOptions o;
  o.listenWaits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  return o;
}

// Call it after a successful Start: the configuration says port 0, and only the bound socket knows
// the real one.
uint16_t Port(const DnsProxy& proxy) { return static_cast<uint16_t>(std::stoi(proxy.GetListenPort())); }

// Answers every query with 192.0.2.10. The delay is read through the pointer for each query, so a
// test can change it while the server runs; the atomic must outlive the server.
std::unique_ptr<LoopbackServer> Upstream(std::atomic<int>* delayMs = nullptr) {
  return LoopbackServer::Udp([delayMs](const Bytes& q) {
    if (delayMs != nullptr && *delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs->load()));
    const uint8_t ip[4] = {192, 0, 2, 10};
    return std::vector<Bytes>{AnswerA(q, ip)};
  });
}

TEST(DnsProxyTest, AnswersUdpAndTcpBlocksAndServesRepeatsFromCache) {
  auto upstream = Upstream();
  LogLines log;
  DnsProxy proxy(Section(upstream->addr()), log.sink(), Fast());
  // Start returns an Error that is true on failure, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE(proxy.Start());
  EXPECT_EQ(proxy.GetListenAddr(), "127.0.0.1");
  EXPECT_NE(proxy.GetListenPort(), "0");
  EXPECT_FALSE(proxy.IsStandardPort());

  auto first = UdpAsk(Port(proxy), Query("a.test", 1, 0x1111));
  ASSERT_TRUE(first);
  auto parsed = ParseDnsAnswer(*first, 0x1111);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->addresses, std::vector<std::string>{"192.0.2.10"});
  // The repeat is a cache hit with its own transaction id.
  auto again = UdpAsk(Port(proxy), Query("a.test", 1, 0x2222));
  ASSERT_TRUE(again);
  EXPECT_TRUE(ParseDnsAnswer(*again, 0x2222).ok());
  // Still one upstream query after two client queries, so the second answer came from the cache.
  EXPECT_EQ(upstream->queries(), 1);

  auto blocked = UdpAsk(Port(proxy), Query("x.blocked.test", 1, 0x3333));
  ASSERT_TRUE(blocked);
  // Response code 3 is NXDOMAIN. The rule names blocked.test and must cover the subdomain
  // x.blocked.test as well.
  EXPECT_EQ(Rcode(*blocked), 3);

  // The two names take the two TCP paths: a.test is cached from the UDP part and answered
  // directly, while tcp-only.test is a miss and has to go through a worker.
  for (const char* name : {"a.test", "tcp-only.test"}) {
    const int fd = testsupport::ConnectLoopback(Port(proxy));
    ASSERT_GE(fd, 0);
    const Bytes framed = Framed(Query(name, 1, 0x4444));
    ASSERT_EQ(testsupport::SendBytes(fd, framed.data(), framed.size()), static_cast<long>(framed.size()));
    bool closed = false;
    Bytes reply = TcpReadAll(fd, &closed);
    testsupport::CloseConnection(fd);
    // The proxy closes after one answer, which is what ends TcpReadAll; a connection left open
    // would show here.
    EXPECT_TRUE(closed) << name;
    ASSERT_GE(reply.size(), 2u) << name;
    // The prefix must equal the bytes that follow it. For a 44-byte answer it is 0 and 44, and the
    // reply has 46 bytes.
    EXPECT_EQ(reply.size() - 2, static_cast<size_t>((reply[0] << 8) | reply[1])) << name;
    EXPECT_TRUE(ParseDnsAnswer(Bytes(reply.begin() + 2, reply.end()), 0x4444).ok()) << name;
  }

  const auto stats = proxy.engine()->GetStats();
  // Three UDP queries and two TCP ones. The hits are the two repeats of a.test; the misses are
  // a.test, x.blocked.test and tcp-only.test.
  EXPECT_EQ(stats.TotalQueries, 5u);
  EXPECT_EQ(stats.CacheHits, 2u);
  EXPECT_EQ(stats.CacheMisses, 3u);  // each uncached query once, over UDP and TCP alike

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(proxy.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // cn=2 counts a.test and tcp-only.test, the two names that went upstream; the blocked one went
  // to neither group.
  EXPECT_TRUE(log.Has("DNS Proxy: stopped. Total queries=5, cache_hits=2, cn=2, global=0, errors=0, poisoned=0"));
  EXPECT_FALSE(log.Has("stop timeout"));
  // Stopped: nothing answers any more, and a second Stop is harmless.
  EXPECT_FALSE(UdpAsk(Port(proxy), Query("a.test"), std::chrono::milliseconds(200)));
  EXPECT_FALSE(proxy.Stop());
}

TEST(DnsProxyTest, MalformedInputGetsNoAnswer) {
  auto upstream = Upstream();
  DnsProxy proxy(Section(upstream->addr()), nullptr, Fast());
  ASSERT_FALSE(proxy.Start());
  // Five bytes cannot hold the 12-byte DNS header, so the wait has to run out without a reply.
  EXPECT_FALSE(UdpAsk(Port(proxy), Bytes{1, 2, 3, 4, 5}, std::chrono::milliseconds(300)));

  struct Case {
    const char* name;
    Bytes bytes;
    bool answered;
  };
  // Both queries go out in one send, with ids 7 and 8, so the answer's id tells which of them was
  // served.
  Bytes two = Framed(Query("a.test", 1, 7));
  const Bytes second = Framed(Query("b.test", 1, 8));
  two.insert(two.end(), second.begin(), second.end());
  // Length 11 is a complete message one byte short of a DNS header. 0x10 0x01 is 4097, one more
  // than the 4096 accepted, and only three body bytes follow, so the refusal must come from the
  // length alone.
  const Case cases[] = {
      {"length 11", {0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"length 4097", {0x10, 0x01, 0, 0, 0}, false},
      {"two queries, first answered only", two, true},
  };
  for (const Case& c : cases) {
    const int fd = testsupport::ConnectLoopback(Port(proxy));
    ASSERT_GE(fd, 0);
    testsupport::SendBytes(fd, c.bytes.data(), c.bytes.size());
    bool closed = false;
    Bytes reply = TcpReadAll(fd, &closed);
    testsupport::CloseConnection(fd);
    // Refused input must end the connection too, not leave the client waiting.
    EXPECT_TRUE(closed) << c.name;
    if (!c.answered) {
      EXPECT_TRUE(reply.empty()) << c.name;
      continue;
    }
    ASSERT_GE(reply.size(), 2u) << c.name;
    EXPECT_EQ(reply.size() - 2, static_cast<size_t>((reply[0] << 8) | reply[1])) << c.name;
    EXPECT_TRUE(ParseDnsAnswer(Bytes(reply.begin() + 2, reply.end()), 7).ok()) << c.name;
  }
  // Only a.test got through: neither the malformed messages nor b.test, the second query, reached
  // the upstream.
  EXPECT_EQ(upstream->queries(), 1);
}

// What a hostile client can make the proxy hold: waiting queries, open connections and
// their time.
TEST(DnsProxyTest, BoundsPendingQueriesConnectionsAndIdleTime) {
  // At 400 ms per answer the single worker is still on its first query when the other nine arrive,
  // so the pending limit is what decides.
  std::atomic<int> delay{400};
  auto upstream = Upstream(&delay);
  DnsProxyOptions options = Fast();
  options.limits.workers = 1;
  options.limits.pending = 2;
  options.limits.perSender = 2;  // the one client may take both slots
  options.limits.tcpConnections = 2;
  options.limits.tcpExchange = std::chrono::milliseconds(300);
  DnsProxy proxy(Section(upstream->addr()), nullptr, options);
  ASSERT_FALSE(proxy.Start());

  // Ten different names at once: two slots, the rest dropped without an answer.
  const testsupport::LoopbackSocket client = testsupport::LoopbackSocket::Udp();
  const testsupport::DatagramPeer to = testsupport::LoopbackPeer(Port(proxy));
  for (int i = 0; i < 10; ++i) {
    const Bytes q = Query("n" + std::to_string(i) + ".test", 1, static_cast<uint16_t>(i));
    testsupport::SendDatagram(client.fd(), q.data(), q.size(), to);
  }
  int answers = 0;
  // The wait restarts after each datagram. One worker answers after about 400 and 800 ms, so 1500
  // ms of silence means no more will come.
  while (testsupport::WaitReadable(client.fd(), std::chrono::milliseconds(1500))) {
    uint8_t buf[512];
    if (testsupport::ReceiveBytes(client.fd(), buf, sizeof buf) > 0) ++answers;
  }
  EXPECT_EQ(answers, 2);
  // Ten sent less two accepted: each dropped query is counted once.
  EXPECT_EQ(proxy.OverloadCount(), 8u);

  // Two idle connections fill the slots; a third takes the oldest one's slot.
  const int idle1 = testsupport::ConnectLoopback(Port(proxy));
  // The gap gives idle1 the earlier deadline, so it is clearly the oldest when a slot is needed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int idle2 = testsupport::ConnectLoopback(Port(proxy));
  // Time for the proxy to accept both, while staying well inside their 300 ms, so the slots are
  // still taken when the third one connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int third = testsupport::ConnectLoopback(Port(proxy));
  bool closed = false;
  EXPECT_TRUE(TcpReadAll(idle1, &closed, std::chrono::milliseconds(250)).empty());
  EXPECT_TRUE(closed);
  // Only a connection pushed out for a newer one raises this count; one closed at its deadline
  // does not. So idle1 lost its slot to the third.
  EXPECT_EQ(proxy.TcpRefusedCount(), 1u);
  // The others end at their exchange deadline.
  for (int idle : {idle2, third}) {
    // The wait is much longer than the 300 ms limit because the server may notice a passed
    // deadline only at its next poll wake-up, up to a second later.
    EXPECT_TRUE(TcpReadAll(idle, &closed, std::chrono::milliseconds(2000)).empty());
    EXPECT_TRUE(closed);
  }
  for (int c : {idle1, idle2, third}) testsupport::CloseConnection(c);
  // Their slots are free again: a real query is answered.
  delay = 0;
  // The delay is now zero, so this exchange fits easily into its 300 ms.
  const int fresh = testsupport::ConnectLoopback(Port(proxy));
  const Bytes framed = Framed(Query("fresh.test", 1, 9));
  testsupport::SendBytes(fresh, framed.data(), framed.size());
  Bytes reply = TcpReadAll(fresh, &closed);
  testsupport::CloseConnection(fresh);
  EXPECT_GT(reply.size(), 2u);
  proxy.Stop();
}

// An upstream that never answers names beginning with "silent" and answers the rest at once.
std::unique_ptr<LoopbackServer> SilentForSomeNames() {
  return LoopbackServer::Udp([](const Bytes& q) {
    // After the 12-byte header, q[12] is the length of the first label and the label starts at 13:
    // silent3.test has 7 there and gives "silent3". The min keeps the copy inside the packet.
    const std::string name(q.begin() + 13, q.begin() + 13 + std::min<size_t>(q[12], q.size() - 13));
    // An empty list sends no reply, so the proxy has to wait for its own time-out.
    if (name.rfind("silent", 0) == 0) return std::vector<Bytes>{};
    const uint8_t ip[4] = {192, 0, 2, 10};
    return std::vector<Bytes>{AnswerA(q, ip)};
  });
}

// All datagrams leave from one socket, so the proxy sees a single sender. The number makes each
// name different, so no query can be served from another's cached answer.
void SendFrom(const testsupport::LoopbackSocket& client, uint16_t port, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const Bytes q = Query(prefix + std::to_string(i) + ".test", 1, static_cast<uint16_t>(i));
    testsupport::SendDatagram(client.fd(), q.data(), q.size(), testsupport::LoopbackPeer(port));
  }
}

// One client's unanswerable names take only its share of the workers: another client's
// name is answered at once, not after the flood's time-outs.
TEST(DnsProxyTest, OneSendersSilentNamesDoNotHoldUpAnother) {
  auto upstream = SilentForSomeNames();
  DnsProxyConfig section = Section(upstream->addr());
  // A silent name holds its worker for this second, twice the 500 ms allowed to the other client
  // below. Waiting behind the flood would therefore fail the test.
  section.TimeoutMs = 1000;
  DnsProxyOptions options = Fast();
  options.limits.workers = 8;  // a share of 2 per sender
  options.limits.pending = 64;
  DnsProxy proxy(section, nullptr, options);
  ASSERT_FALSE(proxy.Start());

  const testsupport::LoopbackSocket flood = testsupport::LoopbackSocket::Udp();
  SendFrom(flood, Port(proxy), "silent", 40);
  // Lets the proxy take in the flood first, so the other client really arrives behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  auto answer = UdpAsk(Port(proxy), Query("other.test", 1, 0x5151), std::chrono::milliseconds(3000));
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_TRUE(ParseDnsAnswer(*answer, 0x5151).ok());
  // Of the flood's 40 queries, 2 fill the sender's share and the other 38 are refused. The queue
  // has 64 places, so it is the share and not the queue that refuses them.
  EXPECT_EQ(proxy.SenderLimitedCount(), 38u);
  proxy.Stop();
}

// A query's time runs from its arrival: one that waited for a worker longer than that is
// dropped, so no answer reaches a client later than its time-out after it asked.
TEST(DnsProxyTest, QueriesPastTheirTimeInTheQueueAreDropped) {
  auto upstream = SilentForSomeNames();
  DnsProxyConfig section = Section(upstream->addr());
  section.TimeoutMs = 300;
  DnsProxyOptions options = Fast();
  options.limits.workers = 1;
  options.limits.pending = 16;
  // As large as the queue, so neither limit drops any of the six queries and only their age can.
  options.limits.perSender = 16;
  DnsProxy proxy(section, nullptr, options);
  ASSERT_FALSE(proxy.Start());

  const testsupport::LoopbackSocket client = testsupport::LoopbackSocket::Udp();
  const auto sent = std::chrono::steady_clock::now();
  SendFrom(client, Port(proxy), "silent", 6);
  auto latest = std::chrono::steady_clock::duration::zero();
  int answers = 0;
  // The silence allowed is longer than the 1800 ms that six time-outs in turn would take, so a
  // late answer would still be seen and fail the bound.
  while (testsupport::WaitReadable(client.fd(), std::chrono::milliseconds(2500))) {
    uint8_t buf[512];
    if (testsupport::ReceiveBytes(client.fd(), buf, sizeof buf) <= 0) continue;
    ++answers;
    latest = std::chrono::steady_clock::now() - sent;
  }
  EXPECT_GE(answers, 1);  // the first one's SERVFAIL at its deadline
  // A worker that served the queue in turn would answer the last one after 6 x 300 ms;
  // the bound leaves a loaded machine room for scheduling delay.
  EXPECT_LT(latest, std::chrono::milliseconds(3 * 300));
  // Each query ends one way or the other: with 1 answer, 5 must have expired.
  EXPECT_EQ(proxy.ExpiredCount() + static_cast<uint64_t>(answers), 6u);
  proxy.Stop();
}

// A named upstream without a bootstrap address would be looked up through the system
// resolver, which may be this proxy: the start says so, once per such server.
TEST(DnsProxyTest, WarnsAboutNamedUpstreamsWithoutABootstrapAddress) {
  auto upstream = Upstream();
  DnsProxyConfig section = Section(upstream->addr());
  // Only this server should warn. The next has a bootstrap address, and the count of 1 expects
  // nothing for the DoH server in the remote group.
  section.LocalUpstreams.push_back({"", "", "dns.example.test:53", "udp", 5, ""});
  section.LocalUpstreams.push_back({"", "192.0.2.53", "boot.example.test:53", "tcp", 5, ""});
  section.RemoteUpstreams.push_back({"", "", "https://doh.example.test/dns-query", "doh", 5, ""});
  LogLines log;
  DnsProxy proxy(section, log.sink(), Fast());
  ASSERT_FALSE(proxy.Start());
  EXPECT_EQ(log.Count("names a host without a bootstrap address"), 1);
  EXPECT_TRUE(log.Has("DNS Proxy: warning: upstream dns.example.test:53 names a host without a bootstrap address"));
  proxy.Stop();
}

TEST(DnsProxyTest, SaysOnceWhenTheCountryDatabaseIsMissing) {
  auto upstream = Upstream();
  LogLines log;
  DnsProxyOptions options = Fast();
  // A path that cannot be opened: the proxy must still start and answer, and mention it in the
  // log.
  options.geoDatabase = "/nonexistent/velora-location.db";
  DnsProxy proxy(Section(upstream->addr()), log.sink(), options);
  ASSERT_FALSE(proxy.Start());
  ASSERT_TRUE(UdpAsk(Port(proxy), Query("a.test")));
  proxy.Stop();
  // Counts instead of using Has, because a repeated message would be wrong too.
  EXPECT_EQ(log.Count("IP-to-country database unavailable, arbitration runs without countries"), 1);
}

// Connections that send one byte and stop hold every TCP slot; a client that asks at
// once still gets its answer.
TEST(DnsProxyTest, StalledConnectionsDoNotShutOutTcpQueries) {
  auto upstream = Upstream();
  DnsProxyOptions options = Fast();
  options.limits.tcpConnections = 8;
  DnsProxy proxy(Section(upstream->addr()), nullptr, options);
  ASSERT_FALSE(proxy.Start());
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(testsupport::ConnectLoopback(Port(proxy)));
    // One byte is half of the two-byte length prefix, so the proxy cannot judge the query and
    // keeps waiting for more.
    const uint8_t one = 0;
    testsupport::SendBytes(stalled.back(), &one, 1);
  }
  // Lets the proxy accept all eight, so the next connection finds no free slot and has to displace
  // a stalled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int fd = testsupport::ConnectLoopback(Port(proxy));
  const Bytes framed = Framed(Query("tcp.test", 1, 0x6161));
  testsupport::SendBytes(fd, framed.data(), framed.size());
  bool closed = false;
  Bytes reply = TcpReadAll(fd, &closed);
  testsupport::CloseConnection(fd);
  ASSERT_GT(reply.size(), 2u);
  EXPECT_TRUE(ParseDnsAnswer(Bytes(reply.begin() + 2, reply.end()), 0x6161).ok());
  for (int c : stalled) testsupport::CloseConnection(c);
  proxy.Stop();
}

TEST(DnsProxyTest, BusyAddressFallsBackAfterFourAttempts) {
  auto upstream = Upstream();
  // Hold a UDP port, then ask the proxy for it; the fallback is a free port chosen here.
  const testsupport::LoopbackSocket held = testsupport::LoopbackSocket::Udp();
  ASSERT_TRUE(held.valid());
  const std::string heldPort = std::to_string(held.port());

  DnsProxyConfig section = Section(upstream->addr());
  section.Listen = "127.0.0.1:" + heldPort;
  DnsProxyOptions options = Fast();
  // The first fallback is the busy port itself, so the list also covers a fallback that cannot
  // help; port 0 then gets any free port.
  options.fallbackPorts = {heldPort, "0"};
  LogLines log;
  DnsProxy proxy(section, log.sink(), options);
  ASSERT_FALSE(proxy.Start());
  EXPECT_NE(proxy.GetListenPort(), heldPort);
  // The first attempt logs no retry, so the lines run from 2 to 4, one for each of the three
  // waits.
  for (int k = 2; k <= 4; ++k) {
    EXPECT_TRUE(log.Has(Sprintf("DNS Proxy: retrying 127.0.0.1:%s (attempt %d/4, wait 10ms)", heldPort, k)));
  }
  EXPECT_TRUE(log.Has("DNS Proxy: port 127.0.0.1:" + heldPort + " failed, trying fallback 127.0.0.1:0"));
  EXPECT_TRUE(UdpAsk(Port(proxy), Query("a.test")));
  proxy.Stop();

  // Every port busy: the primary's error is the cause.
  options.fallbackPorts = {heldPort};
  DnsProxy refused(section, nullptr, options);
  Error err = refused.Start();
  // rfind with position 0 matches only at the start of the text, so this checks a prefix; the
  // system's own wording follows it and differs by platform.
  EXPECT_EQ(err.message().rfind("listen failed on all ports (primary=127.0.0.1:" + heldPort + "): listen udp", 0), 0u)
      << err.message();
  refused.Stop();
}

TEST(DnsProxyTest, CancelledStartEndsWithinTheWait) {
  DnsProxyConfig section = Section("127.0.0.1:9");
  section.Listen = "127.0.0.1";  // no port: every attempt fails
  DnsProxyOptions options;
  // Uncancelled, the three waits would take 90 seconds. Ending within 5 shows that the 200 ms
  // context interrupts a wait already under way.
  options.listenWaits = {std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)};
  DnsProxy proxy(section, nullptr, options);
  Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto before = std::chrono::steady_clock::now();
  Error err = proxy.StartContext(ctx);
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  proxy.Stop();
}

TEST(DnsProxyTest, UpstreamBindingsFollowPhysicalAndTunnelSources) {
  // No query is sent here: the addresses are only configured, and the test reads the source
  // address each upstream was given.
  DnsProxyConfig section = DefaultDnsProxyConfig();
  section.Listen = "127.0.0.1:0";
  // One server for each case: IPv4, link-local IPv6 with a zone, and global IPv6.
  section.LocalUpstreams = {{"", "", "192.0.2.53:53", "udp", 5, ""},
                            {"", "", "[fe80::1%lo]:53", "udp", 5, ""},
                            {"", "", "[2001:db8::53]:53", "udp", 5, ""}};
  section.RemoteUpstreams = {{"", "", "198.51.100.1:53", "udp", 5, "10.0.0.9"}, {"", "", "198.51.100.2:53", "udp", 5, ""}};
  section.physicalBindAddr = "192.168.1.20";
  section.physicalBindIPv6 = "2001:db8::20";
  section.physicalDialControl = [](std::string_view, std::string_view, uintptr_t) { return Error(); };
  DnsProxy proxy(section, nullptr, Fast());
  // The tunnel source is set before Start, which then applies it to the remote servers that have
  // none of their own.
  proxy.SetVPNBindAddr("10.8.0.2", {});
  ASSERT_FALSE(proxy.Start());
  // Looks the server up again on each call, so it sees changes made by an update. The index
  // follows the order in the configuration.
  auto bindOf = [&](const char* group, size_t i) { return proxy.pool()->GetServers(group)[i]->Settings().BindAddr; };
  EXPECT_EQ(bindOf("cn", 0), "192.168.1.20");
  // The link-local server gets no source, although a physical IPv6 address is configured.
  EXPECT_EQ(bindOf("cn", 1), "");
  EXPECT_EQ(bindOf("cn", 2), "2001:db8::20");
  EXPECT_EQ(bindOf("global", 0), "10.0.0.9");  // its own source is kept at start
  EXPECT_EQ(bindOf("global", 1), "10.8.0.2");

  proxy.UpdateVPNBindAddr("10.8.0.7", {});
  // Unlike Start, an update also replaces the server's own 10.0.0.9.
  EXPECT_EQ(bindOf("global", 0), "10.8.0.7");
  EXPECT_EQ(bindOf("global", 1), "10.8.0.7");
  proxy.Stop();

  // Without a tunnel source at start the remote servers stay unbound, also after an update.
  section.RemoteUpstreams[0].BindAddr.clear();
  DnsProxy unbound(section, nullptr, Fast());
  ASSERT_FALSE(unbound.Start());
  unbound.UpdateVPNBindAddr("10.8.0.7", {});
  EXPECT_EQ(unbound.pool()->GetServers("global")[0]->Settings().BindAddr, "");
  unbound.Stop();
}

TEST(DnsProxyTest, RemoteRulesLoadOnceAfterHealthAndFollowLocalRules) {
  auto upstream = Upstream();
  DnsProxyConfig section = Section(upstream->addr());
  section.PoliciesURL = "https://rules.example/list.txt";
  // Local and remote rules disagree on x.test, cn against block, so the decision at the end shows
  // which comes first.
  section.Policies = {{"x.test", "", "", "", "cn"}};
  std::atomic<int> calls{0};
  std::atomic<bool> fail{true};
  DnsProxyOptions options = Fast();
  options.remotePolicies = [&](const Ctx&, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
    ++calls;
    // Keeps the first load running while the other four requests arrive, so they meet a load in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fail) return Error::New("HTTP https://rules.example/list.txt via DNS 223.5.5.5:53 returned 404 Not Found");
    return std::vector<dnspolicy::DnsPolicy>{dnspolicy::dnsPolicyFromConfig({"x.test", "", "", "", "block"}),
                                              dnspolicy::dnsPolicyFromConfig({"y.test", "", "", "", "block"})};
  };
  LogLines log;
  DnsProxy proxy(section, log.sink(), options);
  ASSERT_FALSE(proxy.Start());
  EXPECT_TRUE(log.Has("DNS Proxy: remote policies deferred until VPN health check succeeds: "
                      "https://rules.example/list.txt"));

  // Checks every 10 ms for at most 3 seconds and does not fail by itself; the expectations after
  // it report a condition that was not reached.
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (int i = 0; i < 5; ++i) proxy.LoadRemotePoliciesAfterHealthCheck();
  waitFor([&] { return log.Has("load remote policies failed"); });
  // Five requests during one load make a single fetch.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Has("DNS Proxy: load remote policies failed after VPN health check: HTTP "
                      "https://rules.example/list.txt via DNS 223.5.5.5:53 returned 404 Not Found (using local only)"));

  fail = false;
  // A failed load must not count as done: this request has to fetch again.
  proxy.LoadRemotePoliciesAfterHealthCheck();
  waitFor([&] { return proxy.RemotePoliciesLoaded(); });
  // One configured rule and two fetched ones; x.test appears in both lists and is counted twice.
  EXPECT_TRUE(log.Has("DNS Proxy: remote policies loaded after VPN health check: total=3 local=1 remote=2"));
  proxy.LoadRemotePoliciesAfterHealthCheck();
  // Gives a wrongly started load time to show up in calls before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // One failed and one successful fetch; the request after the success added none.
  EXPECT_EQ(calls, 2);
  // The configured rule wins over the remote one for the same name.
  EXPECT_EQ(proxy.engine()->PolicyDecision("a.x.test.").first, "cn");
  // y.test has only the remote rule, so block here proves that the fetched rules are in use, for
  // subdomains too.
  EXPECT_EQ(proxy.engine()->PolicyDecision("a.y.test.").first, "block");
  proxy.Stop();
}

}  // namespace
}  // namespace velora
