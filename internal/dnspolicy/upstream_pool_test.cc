/*
 * Runs the pool against scripted loopback servers and checks what the caller gets back. A reply
 * function receives the query as the server saw it and returns the datagrams or stream bytes to
 * send; the pool performs the exchange, and the test compares the response bytes, the error text
 * and the server's counters. Expected responses are built from the client's own query, so byte
 * equality also shows that the client's ID was put back. Reply functions and test bodies share
 * captured variables through mutexes or atomics. The remaining tests check parsing, address lists,
 * source binding and duration text without a server.
 */
#include "internal/dnspolicy/upstream_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/dnspolicy/dns_messages_test_util.h"
#include "internal/dnspolicy/dns_servers_test_util.h"

namespace velora::dnspolicy {
namespace {

using testing::AnswerTo;
using testing::LoopbackServer;
using testing::Query;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kIP = {192, 0, 2, 1};

// Works on its own copy, so the caller's message keeps its ID. The tests pass the query's ID ^ 1,
// which differs in a single bit: 0x0077 becomes 0x0076.
Bytes WithID(Bytes msg, uint16_t id) {
  setTransactionID(msg, id);
  return msg;
}

// Byte 2 is the upper flags byte, right after the two ID bytes; setting the bit turns 0x81 into
// 0x83. The records stay in the message, so a test that wants a shortened datagram must cut it
// itself.
Bytes Truncate(Bytes msg) {
  msg[2] |= kDnsTCBit;
  return msg;
}

// A pool without a logger. One fixture may hold many servers, since each query names the server it
// goes to and the counters are kept per server.
struct PoolFixture {
  std::shared_ptr<UpstreamPool> pool = NewUpstreamPool(nullptr);
  std::shared_ptr<UpstreamServer> add(const std::string& addr, UpstreamProto proto) {
    UpstreamServerSettings s;
    s.Addr = addr;
    s.Proto = proto;
    s.Group = "cn";
    return pool->AddServer(s);
  }
  // The deadline starts at this call, so several asks in one test each get their full limit.
  UpstreamQueryResult ask(UpstreamServer& server, const Bytes& query, Clock::duration limit = 2s) {
    return pool->Query(Context::WithTimeout(Context::Background(), limit), server, query);
  }
};

TEST(ParseProto, SpellingsIgnoreCaseAndBlanks) {
  const std::vector<std::pair<std::string, UpstreamProto>> ok = {
      {"", UpstreamProto::UDP},     {"udp", UpstreamProto::UDP},   {" UDP ", UpstreamProto::UDP},
      {"Tcp", UpstreamProto::TCP},  {"TLS", UpstreamProto::DoT},   {"dot", UpstreamProto::DoT},
      {"DoH", UpstreamProto::DoH},  {"\thttps", UpstreamProto::DoH}};
  // The text is part of every failure message because the loop covers all spellings in one test.
  for (const auto& [text, want] : ok) {
    auto got = ParseProto(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (const char* bad : {"quic", "udp4", "h2"}) {
    auto got = ParseProto(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "unsupported_dns_transport");
  }
  // 9 lies outside the four enumerators, which a cast can still produce.
  EXPECT_EQ(ProtoName(static_cast<UpstreamProto>(9)), "unknown");
}

// UDP answers that do not fit the query are dropped and the read goes on; those that do
// not come at all end the exchange at its deadline with the reason.
TEST(UpstreamUdp, DatagramsThatDoNotAnswerTheQueryAreDropped) {
  PoolFixture f;
  struct Case {
    const char* title;
    std::function<std::vector<Bytes>(const Bytes&)> reply;
    const char* wantError;  // nullptr: the real answer arrives
  };
  // Replies are listed in sending order, so a bad datagram ahead of the good one proves that the
  // read goes on. 4097 is one byte over the 4096 limit. Where nothing fits, the expected error is
  // the reason for the drop and not a bare time-out.
  const std::vector<Case> cases = {
      {"forged ID first", [](const Bytes& q) { return std::vector<Bytes>{WithID(AnswerTo(q, 0x8180, {{6, 6, 6, 6}}), ReadUint16(q, 0) ^ 1), AnswerTo(q, 0x8180, {kIP})}; }, nullptr},
      {"other question first",
       [](const Bytes& q) {
         // Built with ID 0 and then given the query's ID, so the question is the only thing left
         // to tell it from a real answer.
         return std::vector<Bytes>{WithID(AnswerTo(Query(0, "evil.example"), 0x8180, {{6, 6, 6, 6}}), ReadUint16(q, 0)),
                                   AnswerTo(q, 0x8180, {kIP})};
       },
       nullptr},
      {"oversized first", [](const Bytes& q) { Bytes big = AnswerTo(q, 0x8180, {kIP}); big.resize(5000); return std::vector<Bytes>{big, AnswerTo(q, 0x8180, {kIP})}; }, nullptr},
      {"only forged", [](const Bytes& q) { return std::vector<Bytes>{WithID(AnswerTo(q, 0x8180, {kIP}), ReadUint16(q, 0) ^ 1)}; },
       "udp read: upstream response does not match the query: invalid_dns_response"},
      {"only oversized", [](const Bytes& q) { Bytes big = AnswerTo(q, 0x8180, {kIP}); big.resize(4097); return std::vector<Bytes>{big}; },
       "udp read: response larger than 4096 bytes"},
      {"a query is not an answer", [](const Bytes& q) { return std::vector<Bytes>{q}; },
       "udp read: upstream response does not match the query: invalid_dns_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto server = LoopbackServer::Udp(c.reply);
    // A new entry for every case, so its failure count starts at zero and must end at exactly one.
    auto upstream = f.add(server->addr(), UpstreamProto::UDP);
    // Long enough for a loopback datagram on a busy machine under Wine; the cases that
    // wait it out are the ones whose answers never fit.
    UpstreamQueryResult r = f.ask(*upstream, Query(0x77, "a.example"), 1s);
    if (c.wantError == nullptr) {
      ASSERT_FALSE(r.err) << r.err.message();
      // The expected bytes carry the client's ID 0x77, whatever ID went over the wire.
      EXPECT_EQ(r.response, AnswerTo(Query(0x77, "a.example"), 0x8180, {kIP}));
    } else {
      EXPECT_EQ(r.err.message(), c.wantError);
      EXPECT_EQ(upstream->Stats().TotalFail, 1u);
    }
  }
}

TEST(UpstreamUdp, TruncatedAnswerIsAskedAgainOverTcp) {
  PoolFixture f;
  // The TCP server is created first so that the UDP server can be given its port: the repeat goes
  // to the same address and port as the datagram.
  auto tcp = LoopbackServer::Tcp([](const Bytes& q) { return LoopbackServer::Framed(AnswerTo(q, 0x8180, {kIP})); });
  // The truncated datagram is cut inside its answer record: only its header and question
  // are checked.
  auto udp = LoopbackServer::Udp([](const Bytes& q) {
    Bytes cut = Truncate(AnswerTo(q, 0x8180, {kIP}));
    cut.resize(cut.size() - 3);
    return std::vector<Bytes>{cut};
  }, tcp->port());
  auto upstream = f.add(udp->addr(), UpstreamProto::UDP);
  UpstreamQueryResult r = f.ask(*upstream, Query(5, "big.example"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response, AnswerTo(Query(5, "big.example"), 0x8180, {kIP}));
  EXPECT_EQ(tcp->queries(), 1);
  // The datagram and its repeat over TCP count as one query.
  EXPECT_EQ(upstream->Stats().TotalQuery, 1u);
}

// An off-path sender that knows the client's ID (fixed, or 0) answers before the slow
// upstream does. The upstream sees a fresh ID on every exchange, never the client's, so
// the forgery cannot match.
TEST(UpstreamIds, AForgeryWithTheClientsIdDoesNotWin) {
  PoolFixture f;
  // Guards seen, which the reply function fills and the test body reads.
  std::mutex mu;
  std::vector<uint16_t> seen;
  const uint16_t clientIDs[] = {0x0000, 0xbeef};
  auto udp = LoopbackServer::Udp([&](const Bytes& q) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(ReadUint16(q, 0));
    }
    std::vector<Bytes> out;
    for (uint16_t id : clientIDs) out.push_back(WithID(AnswerTo(q, 0x8180, {{6, 6, 6, 6}}), id));
    std::this_thread::sleep_for(50ms);  // the real answer comes late
    out.push_back(AnswerTo(q, 0x8180, {kIP}));
    return out;
  });
  auto upstream = f.add(udp->addr(), UpstreamProto::UDP);
  for (uint16_t id : clientIDs) {
    SCOPED_TRACE(id);
    const Bytes query = Query(id, "victim.example");
    UpstreamQueryResult r = f.ask(*upstream, query);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.response, AnswerTo(query, 0x8180, {kIP}));  // the real address, the client's ID
  }
  // The lock is needed even after the last exchange, because the reply function writes seen under
  // it.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], clientIDs[0]);
  EXPECT_NE(seen[1], clientIDs[1]);
}

// The repeat over TCP after a truncated datagram gets an ID of its own too.
TEST(UpstreamIds, TheTcpRepeatCarriesAFreshId) {
  PoolFixture f;
  // -1 cannot be a 16-bit ID, so it marks a server that has not been asked yet.
  std::atomic<int> tcpID{-1};
  std::atomic<int> udpID{-1};
  auto tcp = LoopbackServer::Tcp([&](const Bytes& q) {
    tcpID = ReadUint16(q, 0);
    return LoopbackServer::Framed(AnswerTo(q, 0x8180, {kIP}));
  });
  auto udp = LoopbackServer::Udp([&](const Bytes& q) {
    udpID = ReadUint16(q, 0);
    // This answer holds no address, so the address in the final response can only have come over
    // TCP.
    return std::vector<Bytes>{Truncate(AnswerTo(q, 0x8180))};
  }, tcp->port());
  auto upstream = f.add(udp->addr(), UpstreamProto::UDP);
  const Bytes query = Query(0xbeef, "big.example");
  UpstreamQueryResult r = f.ask(*upstream, query);
  ASSERT_FALSE(r.err) << r.err.message();
  // Neither wire ID reaches the caller: the response carries 0xbeef again.
  EXPECT_EQ(r.response, AnswerTo(query, 0x8180, {kIP}));
  EXPECT_NE(tcpID.load(), 0xbeef);
  EXPECT_NE(tcpID.load(), udpID.load());
}

// A port-unreachable report (forgeable ICMP) is dropped like a forged datagram: the
// exchange waits for a real answer until its deadline.
TEST(UpstreamUdp, PortUnreachableDoesNotEndTheExchangeEarly) {
  PoolFixture f;
  uint16_t closedPort = 0;
  {
    // The server lives only to obtain a port number. It is destroyed at the end of the block,
    // which leaves a loopback port with nothing listening on it.
    auto gone = LoopbackServer::Udp([](const Bytes&) { return std::vector<Bytes>{}; });
    closedPort = gone->port();
  }
  auto upstream = f.add("127.0.0.1:" + std::to_string(closedPort), UpstreamProto::UDP);
  const auto start = Clock::now();
  UpstreamQueryResult r = f.ask(*upstream, Query(3, "a.example"), 400ms);
  // 50 ms below the 400 ms limit, to leave room for timer inaccuracy; an exchange ended by the
  // refusal itself would return almost at once.
  EXPECT_GE(Clock::now() - start, 350ms);
#ifdef _WIN32
  // Winsock reports the ICMP as a reset where the stack passes it on (Wine's does not), so
  // the exchange ends with the refusal or with its own time-out (the socket's or the
  // context's, whichever fires first).
  const std::string message = r.err.message();
  EXPECT_TRUE(message == "udp read: connection refused" || message == "udp read: i/o timeout" ||
              message == "udp read: context deadline exceeded")
      << message;
#else
  // The wait lasts until the deadline, yet the error names the refusal seen on the way, which
  // tells more than a time-out.
  EXPECT_EQ(r.err.message(), "udp read: connection refused");
#endif
}

TEST(UpstreamUdp, TruncatedOverTcpTooFails) {
  PoolFixture f;
  // The TC bit is set on both transports. After TCP there is nothing further to fall back to, so
  // the exchange must fail and not return a partial answer.
  auto tcp = LoopbackServer::Tcp([](const Bytes& q) { return LoopbackServer::Framed(Truncate(AnswerTo(q, 0x8180))); });
  auto udp = LoopbackServer::Udp([](const Bytes& q) { return std::vector<Bytes>{Truncate(AnswerTo(q, 0x8180))}; },
                                 tcp->port());
  auto upstream = f.add(udp->addr(), UpstreamProto::UDP);
  UpstreamQueryResult r = f.ask(*upstream, Query(5, "big.example"));
  EXPECT_EQ(r.err.message(), "upstream returned a truncated DNS response over tcp");
  // Two truncated answers, but one exchange and therefore one failure.
  EXPECT_EQ(upstream->Stats().TotalFail, 1u);
}

TEST(UpstreamTcp, BadLengthsAndMismatchedAnswersFail) {
  PoolFixture f;
  struct Case {
    const char* title;
    std::function<Bytes(const Bytes&)> reply;
    std::string wantError;
  };
  // A TCP message starts with its length in two bytes, high byte first: 0x13, 0x88 is 19 * 256 +
  // 136 = 5000. The "closed early" case promises 40 bytes and sends 2. An empty reply ends the
  // stream before any length, which gives a plain EOF and not an unexpected one.
  const std::vector<Case> cases = {
      {"length 0", [](const Bytes&) { return Bytes{0, 0}; }, "tcp invalid response length: 0"},
      {"length 5000", [](const Bytes&) { return Bytes{0x13, 0x88}; }, "tcp invalid response length: 5000"},
      {"closed early", [](const Bytes&) { return Bytes{0, 40, 1, 2}; }, "tcp read response: unexpected EOF"},
      {"no answer", [](const Bytes&) { return Bytes{}; }, "tcp read length: EOF"},
      {"wrong ID", [](const Bytes& q) { return LoopbackServer::Framed(WithID(AnswerTo(q, 0x8180, {kIP}), ReadUint16(q, 0) ^ 1)); },
       "upstream response does not match the query: invalid_dns_response"},
      {"byte after the last record",
       [](const Bytes& q) {
         // The byte is added before framing, so the length prefix covers it and the framing is
         // right. Only the check of the message itself can refuse it.
         Bytes a = AnswerTo(q, 0x8180, {kIP});
         a.push_back(0);
         return LoopbackServer::Framed(a);
       },
       "upstream response does not match the query: invalid_dns_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto server = LoopbackServer::Tcp(c.reply);
    auto upstream = f.add(server->addr(), UpstreamProto::TCP);
    UpstreamQueryResult r = f.ask(*upstream, Query(0x55, "a.example"));
    // Unlike over UDP, the first bad answer ends the exchange; there is no reading on until the
    // deadline.
    EXPECT_EQ(r.err.message(), c.wantError);
    EXPECT_EQ(upstream->Stats().TotalFail, 1u);
  }
}

TEST(UpstreamAccounting, ThreeFailuresMakeAServerUnhealthyUntilItAnswers) {
  PoolFixture f;
  // Switches the same server from bad to good replies while it runs; atomic because the reply
  // function reads it and the test body sets it.
  std::atomic<bool> answer{false};
  auto server = LoopbackServer::Tcp([&](const Bytes& q) {
    return answer ? LoopbackServer::Framed(AnswerTo(q, 0x8180, {kIP})) : Bytes{0, 0};
  });
  auto upstream = f.add(server->addr(), UpstreamProto::TCP);
  for (int i = 0; i < 3; ++i) {
    // Checked before each failure, so the server must still be healthy after 0, 1 and 2 of them;
    // only the third changes the state.
    EXPECT_TRUE(upstream->Healthy());
    EXPECT_TRUE(f.ask(*upstream, Query(1, "a.example")).err);
  }
  EXPECT_FALSE(f.pool->AllStats()[0].Healthy);
  EXPECT_EQ(f.pool->GetServers("cn").size(), 1u);          // still raced
  EXPECT_EQ(f.pool->GetHealthyServers("cn").size(), 1u);   // none healthy: all of them
  answer = true;
  // A single success is enough to make the server healthy again.
  EXPECT_FALSE(f.ask(*upstream, Query(1, "a.example")).err);
  const UpstreamStat s = f.pool->AllStats()[0];
  EXPECT_TRUE(s.Healthy);
  // The totals are not reset by the recovery: 3 failures + 1 success = 4 queries.
  EXPECT_EQ(s.TotalQuery, 4u);
  EXPECT_EQ(s.TotalFail, 3u);
  EXPECT_EQ(s.Proto, "tcp");
}

// Calls the recorders directly, so the times are exact. The average is (100 + 150 + 50) / 3 = 100
// ms; dividing by all four queries would give 75 ms.
TEST(UpstreamAccounting, AverageCountsSuccessesOnly) {
  UpstreamServer s(UpstreamServerSettings{});
  s.recordSuccess(100ms);
  s.recordFailure();
  s.recordSuccess(150ms);
  s.recordSuccess(50ms);
  const UpstreamStat st = s.Stats();
  EXPECT_EQ(st.AvgRTT, Clock::duration(100ms));
  EXPECT_EQ(st.LastRTT, Clock::duration(50ms));
  // With no success yet the average must be zero, not a division by zero.
  EXPECT_EQ(UpstreamServer(UpstreamServerSettings{}).Stats().AvgRTT, Clock::duration(0));
}

TEST(UpstreamPoolList, ServerIPsAndGroups) {
  auto pool = NewUpstreamPool(nullptr);
  for (auto [addr, proto, group] : std::vector<std::tuple<std::string, UpstreamProto, std::string>>{
           {"223.5.5.5:53", UpstreamProto::UDP, "cn"},
           {"223.5.5.5:5353", UpstreamProto::TCP, "cn"},
           {"https://1.2.3.4/dns-query", UpstreamProto::DoH, "cn"},
           {"dns.example:853", UpstreamProto::DoT, "cn"},
           {"[2001:db8::53]:53", UpstreamProto::UDP, "global"}}) {
    UpstreamServerSettings s;
    s.Addr = addr;
    s.Proto = proto;
    s.Group = group;
    s.Weight = -3;
    pool->AddServer(s);
  }
  // Four "cn" servers give one address: the second repeats it on another port, the DoH server is
  // left out although its URL holds a literal address, and dns.example is a host name.
  EXPECT_EQ(pool->GetServerIPs("cn"), std::vector<std::string>{"223.5.5.5"});
  // The empty group takes in "global" too, and the IPv6 address comes out without brackets or
  // port.
  EXPECT_EQ(pool->GetServerIPs(""), (std::vector<std::string>{"223.5.5.5", "2001:db8::53"}));
  EXPECT_EQ(pool->ServerCount(), 5u);
  EXPECT_EQ(pool->GetServers("global").size(), 1u);
  // Group names are compared with letter case.
  EXPECT_EQ(pool->GetServers("Global").size(), 0u);
  // The configured weight of -3 was raised to 1.
  EXPECT_EQ(pool->GetServers("cn")[0]->Settings().Weight, 1);
}

TEST(UpstreamPoolBinding, BindSourceAndGroupRebinding) {
  struct Case {
    UpstreamConfig upstream;
    std::string v6;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "", "1.1.1.1:53", "udp", 0, ""}, "fd00::2", "10.0.0.2"},
      {{"", "", "[2001:db8::1]:53", "udp", 0, ""}, "fd00::2", "fd00::2"},
      {{"", "", "[2001:db8::1]:53", "udp", 0, ""}, "", "10.0.0.2"},
      {{"", "", "[::ffff:1.2.3.4]:53", "udp", 0, ""}, "fd00::2", "10.0.0.2"},
      {{"", "2001:db8::9", "dns.example:853", "tls", 0, ""}, "fd00::2", "fd00::2"},
      {{"", "", "https://[2001:db8::1]/dns-query", "doh", 0, ""}, "fd00::2", "fd00::2"},
      {{"", "", "dns.example:53", "udp", 0, ""}, "fd00::2", "10.0.0.2"},
      {{"", "", "not an endpoint", "udp", 0, ""}, "fd00::2", "10.0.0.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(BindSource("10.0.0.2", c.v6, c.upstream), c.want) << c.upstream.Addr;

  auto pool = NewUpstreamPool(nullptr);
  UpstreamServerSettings bound;
  bound.Addr = "[2001:db8::1]:53";
  bound.Group = "global";
  bound.BindAddr = "10.9.9.9";
  UpstreamServerSettings unbound = bound;
  unbound.BindAddr = "";
  auto a = pool->AddServer(bound);
  auto b = pool->AddServer(unbound);
  // Server a has an IPv6 endpoint, so its IPv4 binding is replaced by the IPv6 source. Server b
  // binds nothing and must stay that way, since an empty BindAddr means no binding was asked for.
  pool->UpdateGroupBindAddr("global", "10.0.0.2", "fd00::2");
  EXPECT_EQ(a->Settings().BindAddr, "fd00::2");
  EXPECT_EQ(a->Settings().AlternateBindIPv6, "fd00::2");
  EXPECT_EQ(b->Settings().BindAddr, "");
  // The IPv6 source defaults to empty here, so the choice falls back to IPv4 even for this IPv6
  // endpoint.
  pool->UpdateGroupBindAddr("global", "10.0.0.3");
  EXPECT_EQ(a->Settings().BindAddr, "10.0.0.3");
}

TEST(UpstreamDial, BadBindAndBootstrapAddressesFailEachExchange) {
  PoolFixture f;
  // Unspecified, unparsable and multicast addresses are refused. The error names the transport and
  // the configured endpoint, not the bad address.
  const std::vector<std::tuple<std::string, std::string, UpstreamProto, std::string>> cases = {
      {"0.0.0.0", "", UpstreamProto::UDP, "udp dial 127.0.0.1:1: invalid DNS upstream bind address"},
      {"not-an-ip", "", UpstreamProto::TCP, "tcp dial 127.0.0.1:1: invalid DNS upstream bind address"},
      {"", "224.0.0.1", UpstreamProto::TCP, "tcp dial 127.0.0.1:1: invalid DNS upstream bootstrap address"},
      {"", "::", UpstreamProto::DoT, "dot dial 127.0.0.1:1: invalid DNS upstream bootstrap address"},
  };
  for (const auto& [bind, bootstrap, proto, want] : cases) {
    UpstreamServerSettings s;
    s.Addr = "127.0.0.1:1";
    s.Proto = proto;
    s.BindAddr = bind;
    s.BootstrapAddress = bootstrap;
    auto server = f.pool->AddServer(s);
    EXPECT_EQ(f.ask(*server, Query(1, "a.example")).err.message(), want);
  }
}

TEST(UpstreamDoh, BoundExchangeNeedsAnAddressToConnectTo) {
  PoolFixture f;
  UpstreamServerSettings s;
  // A host name with a bound source and no bootstrap address leaves nothing to connect to.
  s.Addr = "https://dns.example/dns-query";
  s.Proto = UpstreamProto::DoH;
  s.BindAddr = "127.0.0.1";
  auto server = f.pool->AddServer(s);
  EXPECT_EQ(f.ask(*server, Query(1, "a.example")).err.message(),
            "bound doh upstream requires an IP URL; hostname bootstrap is not configured");
  // Clearing the binding leaves the bootstrap address as the only fault; ff02::1 is multicast. The
  // first server keeps its own settings, as AddServer takes them by value.
  s.BindAddr = "";
  s.BootstrapAddress = "ff02::1";
  server = f.pool->AddServer(s);
  EXPECT_EQ(f.ask(*server, Query(1, "a.example")).err.message(), "invalid DNS upstream bootstrap address");
}

TEST(UpstreamHealth, ProbeAsksEveryServerForTheRootNameServers) {
  // Guards both lines and seen, since the probes run side by side and their replies and log calls
  // may overlap.
  std::mutex mu;
  std::vector<std::string> lines;
  auto pool = NewUpstreamPool([&](std::string_view f, std::span<const FmtArg> a) {
    std::lock_guard lock(mu);
    lines.push_back(FormatArgs(f, a));
  });
  Bytes seen;
  auto good = LoopbackServer::Udp([&](const Bytes& q) {
    std::lock_guard lock(mu);
    seen = q;
    return std::vector<Bytes>{AnswerTo(q, 0x8180)};
  });
  auto bad = LoopbackServer::Tcp([](const Bytes&) { return Bytes{0, 0}; });
  for (const std::string& addr : {good->addr(), bad->addr()}) {
    UpstreamServerSettings s;
    s.Addr = addr;
    s.Proto = addr == good->addr() ? UpstreamProto::UDP : UpstreamProto::TCP;
    pool->AddServer(s);
  }
  // Returns only after every probe has finished, so both log lines and the captured query are
  // complete below.
  pool->HealthCheck(Context::Background());
  std::lock_guard lock(mu);
  // 12 header bytes, 1 for the root name, 2 for the type and 2 for the class.
  ASSERT_EQ(seen.size(), 17u);
  // The first two bytes are skipped because the ID changes from probe to probe. What follows is
  // flags 0x0100, one question, three zero counts, the empty root name, type 2 (NS) and class 1
  // (IN).
  EXPECT_EQ(Bytes(seen.begin() + 2, seen.end()), Bytes({1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
  EXPECT_LE(ReadUint16(seen, 0), 65534);
  ASSERT_EQ(lines.size(), 2u);
  if (lines[0].find("(tcp)") == std::string::npos) std::swap(lines[0], lines[1]);  // probes finish in any order
  EXPECT_EQ(lines[0], "HealthCheck: " + bad->addr() + " (tcp) FAIL: tcp invalid response length: 0");
  // Only the beginning is compared, because the measured time differs on every run.
  EXPECT_EQ(lines[1].rfind("HealthCheck: " + good->addr() + " (udp) OK, rtt=", 0), 0u) << lines[1];
}

// The largest fitting unit is chosen and trailing zeros are dropped: 12500 ns is 12.5 µs. From a
// minute on the units are combined, so 123 s is 2 * 60 + 3, "2m3s".
TEST(DurationText, PrintsLikeLogLines) {
  EXPECT_EQ(DurationText(0ns), "0s");
  EXPECT_EQ(DurationText(350ns), "350ns");
  EXPECT_EQ(DurationText(12500ns), "12.5\u00b5s");
  EXPECT_EQ(DurationText(3200us), "3.2ms");
  EXPECT_EQ(DurationText(1250ms), "1.25s");
  EXPECT_EQ(DurationText(123s), "2m3s");
}

}  // namespace
}  // namespace velora::dnspolicy
