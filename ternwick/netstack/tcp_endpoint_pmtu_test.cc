// Local path-MTU probing and capping on established connections, played with crafted
// client segments.
#include <gtest/gtest.h>

#include <thread>

#include "ternwick/netstack/wire_fixture_test_util.h"

namespace velora::netstack {
namespace {

using namespace std::chrono_literals;
using testing::SynOptions;
using testing::Wire;
using testing::WireConn;

TCPOptions PlainSyn() {
  TCPOptions o;
  o.mss = 1460;
  o.sack_permitted = true;
  return o;
}

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 300 && !f(); ++i) std::this_thread::sleep_for(10ms);
  return f();
}

// With timestamps (12 option bytes) segments carry 1,448 bytes; a probe for 1,280 on
// IPv4 carries 1,228 from SND.UNA, and only when the first segment is larger than that.
TEST_F(Wire, LocalPMTUProbeCutsTheFirstSegment) {
  struct Case {
    const char* name;
    size_t written;
    uint32_t mtu;
    bool sent;
  };
  const Case cases[] = {
      {"below 576", 3000, 575, false},
      {"first segment of 1,448", 3000, 1280, true},
      {"first segment of exactly 1,228", 1228, 1280, false},
      {"nothing in flight", 0, 1280, false},
  };
  testing::WireOptions o;
  o.stack.min_rto = o.stack.initial_rto = 10s;  // no retransmission mixes with the probes
  Build(o);
  uint16_t port = 7000;
  for (const Case& c : cases) {
    WireConn conn = Establish(++port, 100, SynOptions(7));
    ASSERT_TRUE(conn.ep) << c.name;
    if (c.written > 0) {
      ASSERT_TRUE(conn.ep->Write(std::vector<uint8_t>(c.written, 3)).ok()) << c.name;
      auto d = NextData();
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->second.payload.size(), std::min<size_t>(c.written, 1448)) << c.name;
    }
    Drain();
    LocalPMTUProbeResult r = conn.ep->LocalPMTUProbe(c.mtu);
    EXPECT_EQ(r.sent, c.sent) << c.name;
    if (c.sent) {
      EXPECT_EQ(r.first, conn.iss + 1) << c.name;
      EXPECT_EQ(r.end, conn.iss + 1 + 1228) << c.name;
      auto probe = NextData(500ms);
      ASSERT_TRUE(probe) << c.name;
      EXPECT_EQ(probe->second.seq, conn.iss + 1) << c.name;
      EXPECT_EQ(probe->second.payload.size(), 1228u) << c.name;
      EXPECT_EQ(probe->first.size(), 1280u) << c.name;
      EXPECT_FALSE(probe->second.has(kFIN) || probe->second.has(kPSH)) << c.name;
    } else {
      EXPECT_EQ(r.first, 0u) << c.name;
      EXPECT_FALSE(NextData(100ms)) << c.name;
    }
  }
}

// A cap is refused while data is queued outside timeout recovery, applies at once on an
// idle connection and is never raised by a later cap; the restore waits for an idle
// connection and gives back at most the size before the first cap, the congestion window
// shrinking in segments (10 at 1,200 bytes become 8 at 1,460).
TEST_F(Wire, LocalPMTUCapAndRestore) {
  testing::WireOptions o;
  o.stack.min_rto = o.stack.initial_rto = 10s;  // the busy sender stays out of timeout recovery
  Build(o);
  WireConn busy = Establish(7100, 100, PlainSyn());
  ASSERT_TRUE(busy.ep);
  ASSERT_TRUE(busy.ep->Write(std::vector<uint8_t>(3000, 4)).ok());
  ASSERT_TRUE(NextData());
  EXPECT_FALSE(busy.ep->SetLocalPMTUCap(1240));
  EXPECT_EQ(busy.ep->Info().mss, 1460u);
  Drain();

  WireConn c = Establish(7101, 500, PlainSyn());
  ASSERT_TRUE(c.ep);
  ASSERT_EQ(c.ep->Info().mss, 1460u);
  ASSERT_EQ(c.ep->Info().cwnd, 10u);
  EXPECT_TRUE(c.ep->SetLocalPMTUCap(1240));  // 1,240 - 20 - 20
  EXPECT_EQ(c.ep->Info().mss, 1200u);
  EXPECT_EQ(c.ep->Info().cwnd, 10u);
  EXPECT_TRUE(c.ep->SetLocalPMTUCap(1400));
  EXPECT_EQ(c.ep->Info().mss, 1200u) << "a later cap raised the size";

  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(100, 5)).ok());
  auto d = NextData();
  ASSERT_TRUE(d);
  EXPECT_EQ(c.ep->RestoreLocalPMTUCap(), std::make_pair(0u, false));
  EXPECT_EQ(c.ep->Info().mss, 1200u);
  Inject(7101, kACK, 501, c.iss + 101);
  ASSERT_TRUE(Eventually([&] { return c.ep->SendQueueSize() == 0; }));
  EXPECT_EQ(c.ep->RestoreLocalPMTUCap(), std::make_pair(1500u, true));
  EXPECT_EQ(c.ep->Info().mss, 1460u);
  EXPECT_EQ(c.ep->Info().cwnd, 8u);
  EXPECT_EQ(c.ep->RestoreLocalPMTUCap(), std::make_pair(0u, false)) << "no cap is in force";
}


// In timeout recovery the cap applies to what is queued: everything unacknowledged goes
// out again from SND.UNA in the new size.
TEST_F(Wire, LocalPMTUCapInTimeoutRecoveryResendsInTheNewSize) {
  Build();
  WireConn c = Establish(7200, 100, PlainSyn());
  ASSERT_TRUE(c.ep);
  ASSERT_TRUE(c.ep->Write(std::vector<uint8_t>(3000, 6)).ok());
  ASSERT_TRUE(Eventually([&] { return c.ep->Stats().timeouts > 0; }));
  Drain();
  EXPECT_TRUE(c.ep->SetLocalPMTUCap(1240));
  // (A timeout's retransmission may still have gone out in the old size just before.)
  bool resent = false;
  for (int i = 0; i < 3 && !resent; ++i) {
    auto d = NextData(500ms);
    ASSERT_TRUE(d);
    resent = d->second.seq == c.iss + 1 && d->second.payload.size() == 1200u;
  }
  EXPECT_TRUE(resent);
}

}  // namespace
}  // namespace velora::netstack
