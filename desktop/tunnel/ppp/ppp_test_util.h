// Helpers shared by the PPP client's tests: frame builders, a decoder for what the
// client sent, and a negotiation running on its own thread against a FakeHost.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "desktop/tunnel/ppp/fake_ppp_host.h"
#include "desktop/tunnel/ppp/ppp_manager.h"
#include "desktop/tunnel/ppp/ppp_packet.h"
#include "internal/ipv6ppp/client.h"

namespace velora::testing_ppp {

inline Bytes Ctl(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data) {
  return EncodeControlFrame(protocol, code, id, static_cast<uint16_t>(data.size() + 4), data);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A control packet the client sent, decoded.
struct SentCtl {
  uint16_t protocol = 0;
  uint8_t code = 0;
  uint8_t id = 0;
  Bytes data;
};

inline SentCtl Decode(const Bytes& frame) {
  SentCtl c;
  EXPECT_GE(frame.size(), 8u);
  if (frame.size() < 8) return c;
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0x03);
  c.protocol = ReadBE16(frame.data() + 2);
  c.code = frame[4];
  c.id = frame[5];
  EXPECT_EQ(ReadBE16(frame.data() + 6), frame.size() - 4) << "length field";
  c.data.assign(frame.begin() + 8, frame.end());
  return c;
}

// A random source that hands out `peer_challenge` for 16-byte draws and a fixed
// pattern otherwise, so transcripts are reproducible.
inline PPPManager::RandomSource TestRandom(Bytes peer_challenge = Bytes(16, 0x21)) {
  return [peer_challenge](std::span<uint8_t> out) {
    if (out.size() == 16) {
      std::copy(peer_challenge.begin(), peer_challenge.end(), out.begin());
    } else {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return Error();
  };
}

// One manager on a fake host with its negotiation running on a thread of its own.
class Negotiation {
 public:
  explicit Negotiation(PPPSettings settings, PPPManager::RandomSource random = TestRandom())
      : manager(std::make_unique<PPPManager>(&host, std::move(settings), std::move(random))) {
    host.SetManager(manager.get());
  }
  ~Negotiation() {
    manager->Stop();
    if (result_.valid()) result_.wait();
    host.SetManager(nullptr);
  }
  void Start(bool ipv6 = false) {
    manager->SetIPv6Enabled(ipv6);
    result_ = std::async(std::launch::async, [this] { return manager->StartPPPNegotiation(); });
  }
  // The negotiation's result, waiting up to `timeout`.
  Error Result(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    if (result_.wait_for(timeout) != std::future_status::ready) return Error::New("negotiation still running");
    return result_.get();
  }
  // The next control packet the client sent (fails the test when none comes).
  SentCtl NextCtl() {
    auto s = host.Next();
    EXPECT_TRUE(s.has_value()) << "client sent nothing";
    if (!s) return {};
    EXPECT_FALSE(s->call_connected);
    return Decode(s->bytes);
  }
  void Feed(const Bytes& frame) { EXPECT_TRUE(host.Deliver(frame).ok()); }

  FakeHost host;
  std::unique_ptr<PPPManager> manager;

 private:
  std::future<Error> result_;
};

// The LCP request of this system's server: MRU 4087, MS-CHAPv2, magic, PFC, ACFC.
inline const Bytes kServerLCP{1, 4, 0x0F, 0xF7, 3, 5, 0xC2, 0x23, 0x81, 5, 6, 0x11, 0x22, 0x33, 0x44, 7, 2, 8, 2};
inline const Bytes kServerLCPNoAuth{1, 4, 0x0F, 0xF7, 5, 6, 0x11, 0x22, 0x33, 0x44};
inline const Bytes kFirstIPCP{3, 6, 0, 0, 0, 0, 0x81, 6, 0, 0, 0, 0, 0x83, 6, 0, 0, 0, 0};

// The server side of the stages the transcripts share, for any `Peer` with NextCtl()
// (the next control packet the client sent) and Feed() (a frame for the client).

// Plays the server side of LCP: checks the client's request, acks it, sends `server`.
template <class Peer>
SentCtl RunLCP(Peer& n, const Bytes& server = kServerLCP) {
  SentCtl req = n.NextCtl();
  EXPECT_EQ(req.protocol, wirenumbers::kProtoLCP);
  EXPECT_EQ(req.code, 1);
  EXPECT_EQ(req.id, 1);
  EXPECT_EQ(Bytes(req.data.begin(), req.data.begin() + 6), (Bytes{1, 4, 0x05, 0xDC, 5, 6}));
  n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 1, server));
  SentCtl ack = n.NextCtl();
  EXPECT_EQ(ack.protocol, wirenumbers::kProtoLCP);
  EXPECT_EQ(ack.code, 2);
  EXPECT_EQ(ack.data, server);
  n.Feed(Ctl(wirenumbers::kProtoLCP, 2, req.id, req.data));
  return req;
}

// Plays IPCP: Naks the client's first request with the given address and DNS, acks
// the second, and has its own request acknowledged.
template <class Peer>
void RunIPCP(Peer& n) {
  SentCtl first = n.NextCtl();
  EXPECT_EQ(first.protocol, wirenumbers::kProtoIPCP);
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.data, kFirstIPCP);
  n.Feed(Ctl(wirenumbers::kProtoIPCP, 3, first.id, {3, 6, 10, 0, 0, 2, 0x81, 6, 10, 0, 0, 1, 0x83, 6, 9, 9, 9, 9}));
  SentCtl second = n.NextCtl();
  EXPECT_EQ(second.data, (Bytes{3, 6, 10, 0, 0, 2, 0x81, 6, 10, 0, 0, 1, 0x83, 6, 9, 9, 9, 9}));
  EXPECT_EQ(second.id, static_cast<uint8_t>(first.id + 1));
  n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 7, {3, 6, 10, 0, 0, 1}));
  SentCtl ack = n.NextCtl();
  EXPECT_EQ(ack.code, 2);
  EXPECT_EQ(ack.id, 7);
  n.Feed(Ctl(wirenumbers::kProtoIPCP, 2, second.id, second.data));
}

// A router advertisement in this system's server's form (fe80::1 to ff02::1, prefix
// fdab:739c:8061::/64, one RDNSS address 2001:db8::53).
inline Bytes ServerRouterAdvertisement() {
  Bytes icmp{134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
             3, 4, 64, 0x40, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,
             0xfd, 0xab, 0x73, 0x9c, 0x80, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
             25, 3, 0, 0, 0, 0, 0x07, 0x08,
             0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  const ipv6ppp::IPv6Address src{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const ipv6ppp::IPv6Address dst{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint16_t sum = ipv6ppp::ICMPv6Checksum(src, dst, icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  Bytes p{0x60, 0, 0, 0, 0, static_cast<uint8_t>(icmp.size()), 58, 255};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

}  // namespace velora::testing_ppp
