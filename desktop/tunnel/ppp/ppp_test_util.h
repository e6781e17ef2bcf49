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

}  // namespace velora::testing_ppp
