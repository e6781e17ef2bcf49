#include "ternwick/packetgateway/gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/ip_packet.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"
#include "ternwick/packetgateway/silent_target_test_util.h"
#include "ternwick/packetgateway/socket_gateway.h"

namespace velora::packetgateway {
namespace {

using testing::ICMP;
using testing::IP;
using testing::IPFields;
using testing::TCP;
using testing::UDP;

using testing::A;
using testing::kClient;
const Address kGateway = A("100.64.0.9");
const Address kClient6 = A("2a00:5::2"), kGateway6 = A("2a00:5::1");
const Address kPublic = A("81.2.69.160"), kPublic6 = A("2a00:1::1");

class AllowAll : public Policy {
 public:
  bool Allow(const std::string&, const Target&) const override { return true; }
};

// A gateway whose output is recorded and whose dial is refused.
struct Harness {
  std::mutex mu;
  std::vector<OutputBatch> out;
  std::shared_ptr<Gateway> gw;
  Config config;

  explicit Harness(std::function<void(Config&)> change = nullptr) {
    config.ClientIP = kClient;
    config.MTU = 1500;
    config.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      return Error::New("dial refused by the test");
    };
    config.Output = [this](OutputBatch b) {
      std::lock_guard lock(mu);
      out.push_back(std::move(b));
      return true;
    };
    if (change) change(config);
    Result<std::shared_ptr<Gateway>> g = New(Context::Background(), config, [](std::vector<uint8_t>) { return Error(); });
    EXPECT_TRUE(g.ok());
    if (g.ok()) gw = *g;
  }
  ~Harness() {
    if (gw) gw->Close();
  }
  Snapshot snap() { return dynamic_cast<Inspector&>(*gw).Snapshot(); }
  std::vector<OutputBatch> output() {
    std::lock_guard lock(mu);
    return out;
  }
};

std::vector<uint8_t> Option(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

TEST(GatewayTest, InjectOutcomes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool rejected;
    uint64_t invalid, denied;
  };
  IPFields tcp{kClient, kPublic, 6};
  IPFields wrongSource{A("100.64.0.11"), kPublic, 6};
  IPFields gre{kClient, kPublic, 47};
  IPFields v6{kClient6, kPublic6, 6};
  IPFields privateTarget{kClient, A("10.1.2.3"), 6};
  IPFields routerAlert{kClient, kPublic, 6, 64, false, Option({148, 4, 0, 0})};
  IPFields recordRoute{kClient, kPublic, 6, 64, false, Option({7, 3, 4, 0})};
  IPFields endThenJunk{kClient, kPublic, 6, 64, false, Option({0, 1, 0, 0})};
  IPFields udp{kClient, kPublic, 17};
  std::vector<uint8_t> zeroChecksum = IP(udp, UDP(5000, 53, 10));
  zeroChecksum[26] = zeroChecksum[27] = 0;
  std::vector<uint8_t> badLength = IP(udp, UDP(5000, 53, 10));
  badLength[25] = 17;
  std::vector<uint8_t> badTCPChecksum = IP(tcp, TCP(40000, 443, 0x02));
  badTCPChecksum[36] ^= 0xFF;
  const Case cases[] = {
      {"source not the client", IP(wrongSource, TCP(40000, 443, 0x02)), true, 1, 0},
      {"protocol 47", IP(gre, std::vector<uint8_t>(20, 0)), false, 0, 0},
      {"ipv6 without ClientIPv6", IP(v6, TCP(40000, 443, 0x02)), true, 1, 0},
      {"private target", IP(privateTarget, TCP(40000, 80, 0x02)), false, 0, 1},
      {"router alert", IP(routerAlert, TCP(40001, 443, 0x10)), false, 0, 0},
      {"record route", IP(recordRoute, TCP(40002, 443, 0x10)), true, 1, 0},
      {"end of list then junk", IP(endThenJunk, TCP(40003, 443, 0x10)), true, 1, 0},
      {"udp checksum 0", zeroChecksum, false, 0, 0},
      {"udp length differs", badLength, true, 1, 0},
      {"tcp bad checksum", badTCPChecksum, true, 1, 0},
      {"tcp port 0", IP(tcp, TCP(0, 443, 0x10)), true, 1, 0},
      {"garbage", std::vector<uint8_t>(30, 0x45), true, 1, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    Error e = h.gw->Inject(c.packet);
    EXPECT_EQ(bool(e), c.rejected) << c.name << ": " << e.message();
    if (e) {
      EXPECT_TRUE(e.Is(kErrPacketRejected)) << c.name;
    }
    Snapshot s = h.snap();
    EXPECT_EQ(s.InvalidPackets, c.invalid) << c.name;
    EXPECT_EQ(s.DeniedTargets, c.denied) << c.name;
    EXPECT_EQ(s.ICMPSent, 0u) << c.name;
  }
}

// A batch is checked packet by packet as Inject checks it; refusals do not stop it, and
// what it relays reaches the stack.
TEST(GatewayTest, InjectBatchChecksEachPacketAsInjectDoes) {
  Harness h([](Config& c) {
    c.DialContext = [](const Ctx& ctx, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      ctx->Wait();  // the flow stays up, so its SYN-ACK is the only answer
      return ctx->Err();
    };
  });
  IPFields tcp{kClient, kPublic, 6};
  std::vector<uint8_t> badTCPChecksum = IP(tcp, TCP(40000, 443, 0x02));
  badTCPChecksum[36] ^= 0xFF;
  const std::vector<std::vector<uint8_t>> packets = {
      IP(IPFields{A("100.64.0.11"), kPublic, 6}, TCP(40000, 443, 0x02)),  // not the client: invalid
      badTCPChecksum,                                                     // invalid
      IP(IPFields{kClient, A("10.1.2.3"), 6}, TCP(40000, 80, 0x02)),      // denied
      IP(tcp, TCP(40010, 443, 0x02, 1000)),                                // relayed
      std::vector<uint8_t>(30, 0x45),                                      // invalid
  };
  const std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  InjectTally accepted;
  EXPECT_FALSE(h.gw->InjectBatch(views, &accepted));
  Snapshot s = h.snap();
  EXPECT_EQ(s.InvalidPackets, 3u);
  EXPECT_EQ(s.DeniedTargets, 1u);
  EXPECT_EQ(accepted.packets, 2);  // the denied one (answered with nil) and the relayed SYN
  EXPECT_EQ(accepted.bytes, int64_t(packets[2].size() + packets[3].size()));
  for (int i = 0; i < 200 && h.output().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<OutputBatch> out = h.output();
  ASSERT_EQ(out.size(), 1u);
  Result<parsedPacket> synAck = parseIP(out[0].Packets.at(0));
  ASSERT_TRUE(synAck.ok());
  EXPECT_EQ(synAck->payload[13], 0x12);
  EXPECT_EQ(out[0].Flow.ClientPort, 40010);
  h.gw->Close();
  EXPECT_TRUE(h.gw->InjectBatch(views).Is(kErrGatewayClosed));
}

TEST(GatewayTest, IPv6UDPWithoutChecksumIsRefusedUncounted) {
  Harness h([](Config& c) {
    c.ClientIPv6 = kClient6;
    c.GatewayIPv6 = kGateway6;
  });
  std::vector<uint8_t> p = IP(IPFields{kClient6, kPublic6, 17}, UDP(5000, 53, 10));
  p[46] = p[47] = 0;
  EXPECT_TRUE(h.gw->Inject(p).Is(kErrPacketRejected));
  EXPECT_EQ(h.snap().InvalidPackets, 0u);
  // ICMP over IPv6 (protocol 1) is malformed.
  EXPECT_TRUE(h.gw->Inject(IP(IPFields{kClient6, kPublic6, 1}, ICMP(8, 0, 0, {}, false))).Is(kErrPacketRejected));
  EXPECT_EQ(h.snap().InvalidPackets, 1u);
}

TEST(GatewayTest, FragmentsAreReassembledBeforeTheChecks) {
  Harness h;
  // A TTL-1 UDP datagram in two IPv4 fragments is answered only once it is whole, and the
  // reassembled datagram never gets a too-big answer.
  std::vector<uint8_t> whole = IP(IPFields{kClient, kPublic, 17, 1}, UDP(5000, 9, 24));
  std::vector<uint8_t> first(whole.begin(), whole.begin() + 36), second(whole.begin(), whole.begin() + 20);
  second.insert(second.end(), whole.begin() + 36, whole.end());
  auto fix = [](std::vector<uint8_t>& p, uint16_t flags) {
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[6] = uint8_t(flags >> 8);
    p[7] = uint8_t(flags);
    p[10] = p[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
  };
  fix(first, 0x2000);   // more fragments, offset 0
  fix(second, 0x0002);  // offset 16 bytes
  EXPECT_FALSE(h.gw->Inject(first));
  EXPECT_TRUE(h.output().empty());
  EXPECT_EQ(h.snap().FragmentGroups, 1);
  EXPECT_FALSE(h.gw->Inject(second));
  ASSERT_EQ(h.output().size(), 1u);  // time exceeded for the whole datagram
  EXPECT_EQ(h.snap().FragmentGroups, 0);
  EXPECT_EQ(h.snap().InvalidPackets, 0u);
}

TEST(GatewayTest, AtomicIPv6FragmentIsRebuilt) {
  Harness h([](Config& c) {
    c.ClientIPv6 = kClient6;
    c.GatewayIPv6 = kGateway6;
  });
  // An IPv6 UDP datagram with a fragment header at offset 0 and no more fragments.
  std::vector<uint8_t> plain = IP(IPFields{kClient6, kPublic6, 17, 1}, UDP(5000, 9, 16));
  std::vector<uint8_t> atomic(plain.begin(), plain.begin() + 40);
  atomic[6] = 44;
  const uint8_t fragmentHeader[8] = {17, 0, 0, 0, 0, 0, 0, 7};
  atomic.insert(atomic.end(), fragmentHeader, fragmentHeader + 8);
  atomic.insert(atomic.end(), plain.begin() + 40, plain.end());
  atomic[5] = uint8_t(atomic.size() - 40);
  EXPECT_FALSE(h.gw->Inject(atomic));
  ASSERT_EQ(h.output().size(), 1u);  // hop limit 1: the rebuilt packet went through the checks
  EXPECT_EQ(h.snap().InvalidPackets, 0u);
}

TEST(GatewayTest, TimeExceededIsRateLimited) {
  Harness h;
  IPFields f{kClient, kPublic, 6, 1};
  for (int i = 0; i < 17; ++i) EXPECT_FALSE(h.gw->Inject(IP(f, TCP(40000, 443, 0x02))));
  auto out = h.output();
  ASSERT_EQ(out.size(), 16u);
  const std::vector<uint8_t>& icmp = out[0].Packets.at(0);
  ASSERT_EQ(icmp.size(), 56u);
  Result<parsedPacket> p = parseIP(icmp);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->src, kGateway);
  EXPECT_EQ(p->dst, kClient);
  EXPECT_EQ(p->protocol, 1);
  EXPECT_EQ(p->payload[0], 11);
  EXPECT_EQ(out[0].Flow.Protocol, 1);
  EXPECT_FALSE(out[0].Datagram);
  EXPECT_EQ(h.snap().ICMPSent, 16u);
  std::this_thread::sleep_for(std::chrono::milliseconds(130));  // one token after 1/8 s
  EXPECT_FALSE(h.gw->Inject(IP(f, TCP(40000, 443, 0x02))));
  EXPECT_EQ(h.output().size(), 17u);

  // No error about ICMP itself.
  Harness quiet;
  EXPECT_FALSE(quiet.gw->Inject(IP(IPFields{kClient, kPublic, 1, 1}, ICMP(8, 0, 0, {}, false))));
  EXPECT_TRUE(quiet.output().empty());
}

TEST(GatewayTest, TooBigAnswers) {
  Harness h;
  IPFields df{kClient, kPublic, 17, 64, true};
  EXPECT_FALSE(h.gw->Inject(IP(df, UDP(5000, 9, 1501 - 28))));
  auto out = h.output();
  ASSERT_EQ(out.size(), 1u);
  Result<parsedPacket> p = parseIP(out[0].Packets[0]);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->payload[0], 3);
  EXPECT_EQ(p->payload[1], 4);
  EXPECT_EQ(p->payload[6] << 8 | p->payload[7], 1500);
  // Without don't-fragment the packet goes on (here to a UDP flow whose dial fails).
  IPFields plain{kClient, kPublic, 17};
  EXPECT_FALSE(h.gw->Inject(IP(plain, UDP(5001, 9, 1501 - 28))));
  EXPECT_EQ(h.output().size(), 1u);

  for (uint32_t target : {1300u, 1000u}) {
    Harness v6([target](Config& c) {
      c.ClientIPv6 = kClient6;
      c.GatewayIPv6 = kGateway6;
      c.TargetMTU = target;
    });
    EXPECT_FALSE(v6.gw->Inject(IP(IPFields{kClient6, kPublic6, 17}, UDP(5000, 9, 1400 - 48))));
    auto o = v6.output();
    ASSERT_EQ(o.size(), 1u);
    const auto& pkt = o[0].Packets[0];
    EXPECT_EQ(pkt.size(), 1280u);
    Result<parsedPacket> q = parseIP(pkt);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->src, kGateway6);
    EXPECT_EQ(q->payload[0], 2);
    EXPECT_EQ(transportChecksum(*q), 0);
    uint32_t mtu = uint32_t(q->payload[4]) << 24 | uint32_t(q->payload[5]) << 16 | q->payload[6] << 8 | q->payload[7];
    EXPECT_EQ(mtu, std::max(target, 1280u));
  }
}

TEST(GatewayTest, ICMPFromTheClient) {
  Harness h;
  IPFields icmp{kClient, kPublic, 1};
  std::vector<uint8_t> quote = IP(IPFields{kPublic, kClient, 17}, UDP(53, 5000, 4));
  std::vector<uint8_t> bad = IP(icmp, ICMP(3, 3, 0, quote, false));
  bad[24] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool rejected;
    uint64_t counted;
  };
  const Case cases[] = {
      {"echo request ignored", IP(icmp, ICMP(8, 0, 0, {}, false)), false, 0},
      {"code 20 refused", IP(icmp, ICMP(3, 20, 0, quote, false)), true, 0},
      {"time exceeded code 2 refused", IP(icmp, ICMP(11, 2, 0, quote, false)), true, 0},
      {"bad checksum counted", bad, true, 1},
      {"no such flow counted", IP(icmp, ICMP(3, 3, 0, quote, false)), true, 2},
      {"quote not to the client", IP(icmp, ICMP(3, 3, 0, IP(IPFields{kPublic, kGateway, 17}, UDP(53, 1, 4)), false)),
       true, 3},
  };
  for (const Case& c : cases) {
    Error e = h.gw->Inject(c.packet);
    EXPECT_EQ(bool(e), c.rejected) << c.name;
    EXPECT_EQ(h.snap().ICMPRejected, c.counted) << c.name;
  }
  EXPECT_TRUE(h.output().empty());
}

TEST(GatewayTest, ICMPAboutATCPSegmentAbortsTheFlow) {
  Harness h([](Config& c) {
    c.Policy = std::make_shared<AllowAll>();
    // The dial waits, so the flow stays up until the ICMP error arrives.
    c.DialContext = [](const Ctx& ctx, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      ctx->Wait();
      return ctx->Err();
    };
  });
  IPFields tcp{kClient, kPublic, 6};
  ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(40000, 443, 0x02, 1000))));
  auto wait = [&](size_t n) {
    for (int i = 0; i < 200 && h.output().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return h.output().size() >= n;
  };
  ASSERT_TRUE(wait(1));
  std::vector<uint8_t> synAck = h.output()[0].Packets.at(0);
  Result<parsedPacket> sa = parseIP(synAck);
  ASSERT_TRUE(sa.ok());
  ASSERT_EQ(sa->payload[13], 0x12);
  uint32_t iss = uint32_t(sa->payload[4]) << 24 | uint32_t(sa->payload[5]) << 16 | sa->payload[6] << 8 | sa->payload[7];
  ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(40000, 443, 0x10, 1001, iss + 1))));
  for (int i = 0; i < 200 && h.snap().PendingTCP != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(h.snap().TCPFlows, 1);

  IPFields icmp{kClient, kPublic, 1};
  std::vector<uint8_t> outside = synAck;
  outside[24] ^= 0x80;  // a sequence number far from anything sent
  outside[10] = outside[11] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(outside[i] << 8 | outside[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  outside[10] = uint8_t(~sum >> 8);
  outside[11] = uint8_t(~sum);
  EXPECT_TRUE(h.gw->Inject(IP(icmp, ICMP(3, 3, 0, outside, false))).Is(kErrPacketRejected));
  EXPECT_EQ(h.snap().ICMPRejected, 1u);
  EXPECT_FALSE(h.gw->Inject(IP(icmp, ICMP(3, 3, 0, synAck, false))));
  EXPECT_EQ(h.snap().ICMPRejected, 1u);
  // The aborted endpoint resets the client.
  ASSERT_TRUE(wait(2));
  const std::vector<uint8_t> last = h.output().back().Packets.at(0);
  Result<parsedPacket> rst = parseIP(last);
  ASSERT_TRUE(rst.ok());
  EXPECT_TRUE(rst->payload[13] & 0x04);
}

// A target that always has data and never takes any: the flow's pumps fill both of
// its stack buffers and then block.
class floodConn : public testing::SilentTarget {
 public:
  floodConn() : SilentTarget(Target{kPublic, 443}) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t(0x66));
    return out.size();
  }
};

// A TCP header with `options` (whole 4-byte words) between header and payload.
std::vector<uint8_t> withOptions(std::vector<uint8_t> tcp, const std::vector<uint8_t>& options) {
  tcp.insert(tcp.begin() + 20, options.begin(), options.end());
  tcp[12] = uint8_t((20 + options.size()) / 4 << 4);
  return tcp;
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A hostile client fills every flow's receive buffer, opens as many gaps as the stack
// keeps beyond it, never acknowledges what the flooding target sends and scatters SACK
// blocks over it: what the stack holds for each connection, plus the flow's two pump
// buffers, stays within the flow's reservation in the session budget.
TEST(GatewayTest, StackMemoryStaysWithinTheFlowReservations) {
  Harness h([](Config& c) {
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      return std::shared_ptr<NativeConn>(std::make_shared<floodConn>());
    };
  });
  auto& gw = dynamic_cast<socketGateway&>(*h.gw);
  constexpr int kFlows = 6;
  const IPFields tcp{kClient, kPublic, 6};
  const std::vector<uint8_t> synOptions{2, 4, 0x05, 0xB4, 4, 2, 1, 3, 3, 7, 1, 1};  // MSS 1460, SACK, scale 7
  auto synAckOf = [&](uint16_t port) -> std::optional<uint32_t> {
    for (const OutputBatch& b : h.output()) {
      Result<parsedPacket> p = parseIP(b.Packets.at(0));
      if (p.ok() && p->payload[13] == 0x12 && (p->payload[2] << 8 | p->payload[3]) == port) return get32(&p->payload[4]);
    }
    return std::nullopt;
  };
  for (int f = 0; f < kFlows; ++f) {
    const uint16_t port = uint16_t(41000 + f);
    ASSERT_FALSE(h.gw->Inject(IP(tcp, withOptions(TCP(port, 443, 0x02, 1000), synOptions))));
    std::optional<uint32_t> iss;
    for (int i = 0; i < 500 && !(iss = synAckOf(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(iss) << "flow " << f;
    ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(port, 443, 0x10, 1001, *iss + 1))));
    // Islands of one byte at the far end of the receive window, then in-order data
    // up to them.
    for (uint32_t off = 130073; off < 131072; off += 2) {
      ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(port, 443, 0x10, 1001 + off, *iss + 1, 1))));
    }
    for (uint32_t off = 0; off < 130072; off += 1400) {
      const size_t n = std::min<uint32_t>(1400, 130072 - off);
      ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(port, 443, 0x10, 1001 + off, *iss + 1, n))));
    }
    // Duplicate ACKs whose SACK blocks cover every other byte of what was sent.
    for (uint32_t off = 1; off < 14000; off += 8) {
      std::vector<uint8_t> sack{1, 1, 5, 34};
      for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t edge : {*iss + 1 + off + 2 * k, *iss + 2 + off + 2 * k}) {
          for (int b = 3; b >= 0; --b) sack.push_back(uint8_t(edge >> (8 * b)));
        }
      }
      ASSERT_FALSE(h.gw->Inject(IP(tcp, withOptions(TCP(port, 443, 0x10, 1001 + 130072, *iss + 1), sack))));
    }
  }
  for (int i = 0; i < 500 && h.snap().TCPFlows + h.snap().PendingTCP < kFlows; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(h.snap().TCPFlows, kFlows);
  auto endpoints = [&] {
    std::vector<std::shared_ptr<netstack::Endpoint>> out;
    for (const auto& e : gw.stack_->RegisteredEndpoints()) out.push_back(e.endpoint);
    return out;
  };
  // Wait until the stack has taken everything in and the target's data fills each send buffer.
  auto full = [&] {
    auto eps = endpoints();
    if (eps.size() != size_t(kFlows)) return false;
    for (const auto& ep : eps) {
      if (ep->SendQueueSize() < ep->SendBufferSize() || ep->Info().ooo_blocks == 0) return false;
    }
    return true;
  };
  for (int i = 0; i < 1000 && !full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(full());
  for (const auto& ep : endpoints()) {
    const netstack::TCPInfo info = ep->Info();
    EXPECT_GE(info.held_bytes, uint64_t(ep->SendBufferSize()) + 64 * 1024) << "the client's data is held too";
    EXPECT_LE(int64_t(info.held_bytes) + 2 * 32'768, kTCPBase);
  }
  EXPECT_GE(h.snap().MemoryBytes, kGatewayBase + kFlows * kTCPBase);
}

TEST(GatewayTest, CloseEndsEverythingAndReleases) {
  auto host = Budget::NewRoot(1 << 30);
  Harness h([&](Config& c) {
    c.HostBudget = host;
    c.Policy = std::make_shared<AllowAll>();
  });
  EXPECT_EQ(host->Usage().first, 524'288);
  EXPECT_FALSE(h.gw->Inject(IP(IPFields{kClient, kPublic, 17}, UDP(5000, 9, 10))));
  EXPECT_FALSE(h.gw->Inject(IP(IPFields{kClient, kPublic, 6}, TCP(40000, 443, 0x02))));
  EXPECT_FALSE(h.gw->Close());
  EXPECT_FALSE(h.gw->Close());
  EXPECT_TRUE(h.gw->Inject(IP(IPFields{kClient, kPublic, 6}, TCP(40000, 443, 0x02))).Is(kErrGatewayClosed));
  EXPECT_EQ(host->Usage().first, 0);
}

TEST(GatewayTest, NewBoundsAndDefaults) {
  auto ok = [](std::function<void(Config&)> change) {
    Config c;
    c.ClientIP = kClient;
    c.MTU = 1500;
    c.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      return kErrPacketRejected;
    };
    change(c);
    Result<std::shared_ptr<Gateway>> g = New(Context::Background(), c, [](std::vector<uint8_t>) { return Error(); });
    if (g.ok()) (*g)->Close();
    return g.ok();
  };
  EXPECT_FALSE(ok([](Config& c) { c.MTU = 575; }));
  EXPECT_TRUE(ok([](Config& c) { c.MTU = 576; }));
  EXPECT_TRUE(ok([](Config& c) { c.MTU = 4087; }));
  EXPECT_FALSE(ok([](Config& c) { c.MTU = 4088; }));
  // A budget too small for the gateway's own base is refused and left untouched.
  auto small = Budget::NewRoot(1000);
  EXPECT_FALSE(ok([&](Config& c) { c.Budget = small; }));
  EXPECT_EQ(small->Usage().first, 0);
}

TEST(GatewayTest, BudgetUnderflowEndsOnlyThatSession) {
  auto host = Budget::NewRoot(1 << 30);
  auto faultySession = Budget::NewChild(host, 16 << 20);
  Harness faulty([&](Config& c) {
    c.HostBudget = host;
    c.Budget = faultySession;
  });
  Harness healthy([&](Config& c) { c.HostBudget = host; });
  faultySession->Release(1 << 30);  // a holder's accounting fault
  const auto packet = IP(IPFields{kClient, kPublic, 6, 1}, TCP(40000, 443, 0x02));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!faulty.gw->Inject(packet).Is(kErrGatewayClosed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(faulty.gw->Inject(packet).Is(kErrGatewayClosed));
  EXPECT_FALSE(healthy.gw->Inject(packet));
  EXPECT_EQ(healthy.output().size(), 1u);
  faulty.gw->Close();
  healthy.gw->Close();
  // The faulty release changed nothing, so both sessions return exactly what they held.
  EXPECT_FALSE(host->Failed());
  EXPECT_EQ(host->Usage().first, 0);
}

TEST(GatewayTest, SnapshotJSONLeavesDiagnosticsOut) {
  Harness h;
  std::string json = h.snap().ToJSON();
  EXPECT_NE(json.find("\"MemoryBytes\":524288"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ICMPRejected\":0"), std::string::npos);
  EXPECT_EQ(json.find("LocalDiagnostics"), std::string::npos);
}


TEST(GatewayTest, LocalDiagnosticsOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    bool diagnostics;
    ResourceProfile profile;
  };
  for (const Case& c : {Case{"off", false, 0}, Case{"on", true, 0}, Case{"off with a resource profile", false, 1}}) {
    Harness h([&](Config& config) {
      config.LocalDiagnostics = c.diagnostics;
      config.ResourceProfile = c.profile;
    });
    const LocalDiagnostics d = h.snap().LocalDiagnostics;
    EXPECT_EQ(d.Enabled, c.diagnostics) << c.name;
    EXPECT_EQ(d.Link.CapacityPackets > 0, c.diagnostics) << c.name;
    EXPECT_EQ(d.TCP.EndpointLookups + d.Resources.PeakTCPFlows + d.Admission.TCPFlowLimit, 0u) << c.name;
    EXPECT_FALSE(d.Windows.Enabled) << c.name;
    // Without diagnostics, or without the window allocator, no flow is inspected.
    EXPECT_TRUE(dynamic_cast<TCPFlowInspector&>(*h.gw).InspectTCPFlows().empty()) << c.name;
  }
}

// ---- Faults a client can trigger ----

// Every packet the gateway has emitted, in order.
std::vector<std::vector<uint8_t>> packetsOf(Harness& h) {
  std::vector<std::vector<uint8_t>> out;
  for (const OutputBatch& b : h.output()) out.insert(out.end(), b.Packets.begin(), b.Packets.end());
  return out;
}

// Waits up to 5 s for a packet to the client's `port` that `match` accepts.
std::optional<parsedPacket> awaitPacket(Harness& h, uint16_t port, const std::function<bool(const parsedPacket&)>& match,
                                        std::vector<std::vector<uint8_t>>& keep) {
  for (int i = 0; i < 500; ++i) {
    keep = packetsOf(h);
    for (const auto& raw : keep) {
      Result<parsedPacket> p = parseIP(raw);
      if (p.ok() && p->protocol == 6 && p->payload.size() >= 20 && (p->payload[2] << 8 | p->payload[3]) == port &&
          match(*p)) {
        return *p;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool isSynAck(const parsedPacket& p) { return p.payload[13] == 0x12; }
bool isReset(const parsedPacket& p) { return (p.payload[13] & 0x04) != 0; }

// A client SYN (MSS 1460) from `port` and the ACK of the gateway's SYN-ACK; returns the
// gateway's initial sequence number once the flow holds its endpoint.
std::optional<uint32_t> establish(Harness& h, const IPFields& f, uint16_t port) {
  const std::vector<uint8_t> mss{2, 4, 0x05, 0xB4};
  if (h.gw->Inject(IP(f, withOptions(TCP(port, 443, 0x02, 1000), mss)))) return std::nullopt;
  std::vector<std::vector<uint8_t>> keep;
  std::optional<parsedPacket> sa = awaitPacket(h, port, isSynAck, keep);
  if (!sa) return std::nullopt;
  const uint32_t iss = get32(&sa->payload[4]);
  if (h.gw->Inject(IP(f, TCP(port, 443, 0x10, 1001, iss + 1)))) return std::nullopt;
  for (int i = 0; i < 500 && h.snap().PendingTCP != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (h.snap().PendingTCP != 0) return std::nullopt;
  return iss;
}

Result<std::shared_ptr<NativeConn>> dialWaitsForever(const Ctx& ctx, const std::string&, const std::string&) {
  ctx->Wait();
  return ctx->Err();
}

// The session budget taken to its last byte (by the flows or any other holder): an
// admitted flow still gets its data acknowledged, and a new SYN is refused with a reset
// and counted instead of vanishing in the stack's inbound charge.
TEST(GatewayTest, FullBudgetStillMovesAdmittedFlowsAndRefusesNewOnes) {
  auto host = Budget::NewRoot(1 << 30);
  auto session = Budget::NewChild(host, 4 << 20);
  Harness h([&](Config& c) {
    c.HostBudget = host;
    c.Budget = session;
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = dialWaitsForever;
  });
  const IPFields tcp{kClient, kPublic, 6};
  std::optional<uint32_t> iss = establish(h, tcp, 42000);
  ASSERT_TRUE(iss);
  const int64_t rest = session->limit() - session->Usage().first;
  ASSERT_TRUE(session->Reserve(rest));

  ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(42000, 443, 0x18, 1001, *iss + 1, 100))));
  std::vector<std::vector<uint8_t>> keep;
  EXPECT_TRUE(awaitPacket(h, 42000, [](const parsedPacket& p) { return get32(&p.payload[8]) == 1101; }, keep))
      << "the admitted flow's data was never acknowledged";

  ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(42001, 443, 0x02, 5000))));
  EXPECT_TRUE(awaitPacket(h, 42001, isReset, keep)) << "the refused SYN got no reset";
  EXPECT_EQ(h.snap().QuotaDrops, 1u);
  session->Release(rest);
}

// A burst of SYNs beyond the flow and pending limits: every one is refused with a reset
// and counted, none is dropped unanswered behind a thread started for it.
TEST(GatewayTest, SynsOverTheLimitsAreRefusedAtOnce) {
  Harness h([](Config& c) {
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = dialWaitsForever;
    c.Limits.TCPFlows = 1;
    c.Limits.PendingTCP = 1;
  });
  const IPFields tcp{kClient, kPublic, 6};
  ASSERT_TRUE(establish(h, tcp, 43000));
  constexpr int kBurst = 40;
  for (int i = 1; i <= kBurst; ++i) ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(uint16_t(43000 + i), 443, 0x02, 7000))));
  std::vector<std::vector<uint8_t>> keep;
  for (int i = 1; i <= kBurst; ++i) {
    EXPECT_TRUE(awaitPacket(h, uint16_t(43000 + i), isReset, keep)) << "SYN " << i << " was never answered";
  }
  EXPECT_EQ(h.snap().QuotaDrops, uint64_t(kBurst));
  EXPECT_EQ(h.snap().TCPFlows, 1);
}

// The client reports a path MTU the gateway has to compute (an IPv4 fragmentation-needed
// without a next-hop MTU: the plateau below 1,500 is 1,492; an IPv6 packet-too-big below
// the IPv6 minimum: 1,280). The endpoint must send again in packets of that size.
TEST(GatewayTest, ComputedPathMTUReachesTheEndpoint) {
  struct Case {
    const char* name;
    bool v6;
    uint32_t field;
    size_t expected;
  };
  const Case cases[] = {{"fragmentation needed, field 0", false, 0, 1492},
                        {"packet too big below 1280", true, 1000, 1280}};
  for (const Case& c : cases) {
    Harness h([](Config& cfg) {
      cfg.ClientIPv6 = kClient6;
      cfg.GatewayIPv6 = kGateway6;
      cfg.Policy = std::make_shared<AllowAll>();
      cfg.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
        return std::shared_ptr<NativeConn>(std::make_shared<floodConn>());
      };
    });
    const IPFields tcp = c.v6 ? IPFields{kClient6, kPublic6, 6} : IPFields{kClient, kPublic, 6};
    std::optional<uint32_t> iss = establish(h, tcp, 44000);
    ASSERT_TRUE(iss) << c.name;
    std::vector<std::vector<uint8_t>> keep;
    std::optional<parsedPacket> big = awaitPacket(
        h, 44000, [](const parsedPacket& p) { return p.raw.size() == 1500; }, keep);
    ASSERT_TRUE(big) << c.name;
    const uint32_t seq = get32(&big->payload[4]);
    std::vector<uint8_t> quote(big->raw.begin(), big->raw.begin() + (c.v6 ? 48 : 28));
    const IPFields icmp = c.v6 ? IPFields{kClient6, kPublic6, 58} : IPFields{kClient, kPublic, 1};
    ASSERT_FALSE(h.gw->Inject(IP(icmp, ICMP(c.v6 ? 2 : 3, c.v6 ? 0 : 4, c.field, quote, c.v6)))) << c.name;
    std::optional<parsedPacket> again = awaitPacket(
        h, 44000,
        [&](const parsedPacket& p) { return get32(&p.payload[4]) == seq && p.raw.size() < 1500; }, keep);
    ASSERT_TRUE(again) << c.name << ": the endpoint kept its 1,500-byte segments";
    EXPECT_EQ(again->raw.size(), c.expected) << c.name;
  }
}

// A valid IPv6 SYN behind a hop-by-hop header with PadN is answered like any other.
TEST(GatewayTest, IPv6SynWithExtensionHeadersIsAnswered) {
  Harness h([](Config& c) {
    c.ClientIPv6 = kClient6;
    c.GatewayIPv6 = kGateway6;
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = dialWaitsForever;
  });
  std::vector<uint8_t> plain = IP(IPFields{kClient6, kPublic6, 6}, TCP(45000, 443, 0x02, 1000));
  std::vector<uint8_t> p(plain.begin(), plain.begin() + 40);
  p[6] = 0;  // hop-by-hop options
  const uint8_t hopByHop[8] = {6, 0, 1, 4, 0, 0, 0, 0};  // next: TCP; PadN of 4
  p.insert(p.end(), hopByHop, hopByHop + 8);
  p.insert(p.end(), plain.begin() + 40, plain.end());
  p[5] = uint8_t(p.size() - 40);
  ASSERT_FALSE(h.gw->Inject(p));
  std::vector<std::vector<uint8_t>> keep;
  EXPECT_TRUE(awaitPacket(h, 45000, isSynAck, keep)) << "the SYN was never answered";
}


// A path toward the client that drops every packet over 576 bytes: after two
// retransmission timeouts without progress the flow falls back to 576 once, counts it,
// and its data moves again.
// Without a resource profile the flow falls back at once; with one, a probe cut to 576
// bytes is acknowledged exactly and the flow is capped.
class PathMTUFallback : public ::testing::TestWithParam<ResourceProfile> {};

TEST_P(PathMTUFallback, PathDroppingLargePacketsRecovers) {
  Harness h([](Config& c) {
    c.ResourceProfile = GetParam();
    if (c.ResourceProfile != 0) c.Budget = Budget::NewRoot(memoryLimit(c.ResourceProfile));
    c.Policy = std::make_shared<AllowAll>();
    c.DialContext = [](const Ctx&, const std::string&, const std::string&) -> Result<std::shared_ptr<NativeConn>> {
      return std::shared_ptr<NativeConn>(std::make_shared<floodConn>());
    };
  });
  const IPFields tcp{kClient, kPublic, 6};
  std::optional<uint32_t> iss = establish(h, tcp, 46000);
  ASSERT_TRUE(iss);
  // The client sees only what fits 576 bytes and acknowledges what arrives in order.
  uint32_t next = *iss + 1;
  size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (next - (*iss + 1) < 20'000 && std::chrono::steady_clock::now() < until) {
    std::vector<std::vector<uint8_t>> all = packetsOf(h);
    for (; seen < all.size(); ++seen) {
      Result<parsedPacket> p = parseIP(all[seen]);
      if (!p.ok() || p->protocol != 6 || p->raw.size() > 576 || (p->payload[2] << 8 | p->payload[3]) != 46000) continue;
      const size_t payload = p->payload.size() - size_t(p->payload[12] >> 4) * 4;
      if (payload == 0 || get32(&p->payload[4]) != next) continue;
      next += uint32_t(payload);
      ASSERT_FALSE(h.gw->Inject(IP(tcp, TCP(46000, 443, 0x10, 1001, next))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(next - (*iss + 1), 20'000u) << "the flow never recovered";
  EXPECT_EQ(h.snap().TCPPMTUFallbacks, 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PathMTUFallback, ::testing::Values(ResourceProfile(0), ResourceProfile(1)));

}  // namespace
}  // namespace velora::packetgateway
