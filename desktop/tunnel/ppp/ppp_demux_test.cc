/*
 * Feeds received frames to the demultiplexer through a fake host and checks where each one ends:
 * in a Protocol-Reject, in the manager's queue, at the adapter or in a log line. DemuxTest uses a
 * manager that is never started, so nothing empties its queue and IP packets find no data phase.
 * OpenDemuxTest first plays the server through LCP and IPCP, after which IPv4 packets reach the
 * adapter. Replies are read from the fake host in the order they were sent, so a test has to take
 * each one before it checks the next.
 */
#include "desktop/tunnel/ppp/ppp_demux.h"

#include <gtest/gtest.h>

#include "desktop/tunnel/ppp/ppp_test_util.h"

namespace velora {
namespace {

using namespace testing_ppp;

// A bare 20-byte IPv4 header: version 4 with five 32-bit words, total length 20, TTL 64, protocol
// 17 (UDP), and a checksum left at zero.
const Bytes kIPv4{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};

class DemuxTest : public ::testing::Test {
 protected:
  // The host and the manager refer to each other: the manager takes the host's address here, and
  // the host learns of the manager once it is built.
  DemuxTest() : manager(&host, PPPSettings{"User", "pw", std::chrono::seconds(1)}, TestRandom()) {
    host.SetManager(&manager);
  }
  ~DemuxTest() override { host.SetManager(nullptr); }

  // The Protocol-Reject the client sent next, checked for `protocol`; returns its data.
  Bytes ExpectProtocolReject(uint16_t protocol) {
    // Exactly one reply may be waiting, so a leftover from an earlier step fails here too.
    auto sent = host.Pending();
    EXPECT_EQ(sent.size(), 1u);
    // Guards the sent[0] below. An ASSERT macro can't be used in a function that returns a value.
    if (sent.size() != 1) return {};
    SentCtl c = Decode(sent[0].bytes);
    EXPECT_EQ(c.protocol, wirenumbers::kProtoLCP);
    EXPECT_EQ(c.code, 8);
    // Protocol-Reject data starts with the rejected protocol number, high byte first; the rejected
    // information follows it.
    EXPECT_EQ(ReadBE16(c.data.data()), protocol);
    return c.data;
  }

  // The host is declared first and so destroyed last: the manager's destructor still has a live
  // host.
  FakeHost host;
  PPPManager manager;
};

TEST_F(DemuxTest, ProtocolRejectsAndSilentDrops) {
  // A protocol the client does not speak: the reject carries the information field.
  ASSERT_TRUE(host.Deliver({0xFF, 0x03, 0x80, 0xFD, 1, 5, 0, 4}).ok());
  Bytes rej = host.Pending().at(0).bytes;
  // Code 8 is Protocol-Reject and 100 the identifier. The length 10 is the 4-byte header, 2 bytes
  // of protocol and 4 bytes of information.
  EXPECT_EQ(rej, (Bytes{0xFF, 0x03, 0xC0, 0x21, 8, 100, 0, 10, 0x80, 0xFD, 1, 5, 0, 4}));
  // FF 03 00 is protocol FF 03 with information 00.
  ASSERT_TRUE(host.Deliver({0xFF, 0x03, 0x00}).ok());
  EXPECT_EQ(ExpectProtocolReject(0xFF03), (Bytes{0xFF, 0x03, 0x00}));
  // IPv6CP while IPv6 is off: rejected; an IPv6 packet: dropped without a word.
  ASSERT_TRUE(host.Deliver(EncodeFrame(wirenumbers::kProtoIPv6CP, Bytes{1, 1, 0, 4})).ok());
  ExpectProtocolReject(wirenumbers::kProtoIPv6CP);
  // The size of the fixed IPv6 header; the high four bits of its first byte hold the version, 6.
  Bytes v6(40, 0);
  v6[0] = 0x60;
  ASSERT_TRUE(host.Deliver(EncodeFrame(wirenumbers::kProtoIPv6, v6)).ok());
  EXPECT_TRUE(host.Pending().empty());
  // PAP: rejected, and its bytes (a password) never reach the log.
  ASSERT_TRUE(host.Deliver(EncodeFrame(wirenumbers::kProtoPAP, Bytes{1, 1, 0, 9, 1, 'u', 2, 'p', 'w'})).ok());
  ExpectProtocolReject(wirenumbers::kProtoPAP);
  // 75 is the hex form of 'u', as a raw dump of the frame would show it.
  for (const std::string& line : host.Logs()) EXPECT_EQ(line.find("75"), std::string::npos) << line;
  // Protocol 0: logged, no reply. A one-byte frame: logged only.
  ASSERT_TRUE(host.Deliver({0xFF, 0x03, 0x00, 0x00, 1}).ok());
  ASSERT_TRUE(host.Deliver({0x21}).ok());
  EXPECT_TRUE(host.Pending().empty());
  EXPECT_TRUE(host.Logged("Detected abnormal protocol number: 0x0000"));
  EXPECT_TRUE(host.Logged("PPP frame too short: 1 bytes"));
  EXPECT_TRUE(host.Logged("Full raw data: ff 03 00 00 01"));
}

TEST_F(DemuxTest, ProtocolRejectOfAHugeFrameFitsTheDefaultMru) {
  // Before any LCP request the peer's MRU is the default 1500.
  Bytes frame{0xFF, 0x03, 0x80, 0xFD};
  frame.resize(kMaxPPPFrame, 0xAB);
  ASSERT_TRUE(host.Deliver(frame).ok());
  Bytes data = ExpectProtocolReject(0x80FD);
  // The reject is cut so that the whole LCP packet fits 1500 bytes: 4 of header, 2 of protocol and
  // 1494 of the rejected information.
  EXPECT_EQ(data.size(), 1500u - 4);
  EXPECT_EQ(Bytes(data.begin() + 2, data.end()), Bytes(1494, 0xAB));
}

TEST_F(DemuxTest, ControlQueueAndParseErrors) {
  // The manager is not running, so the queue fills: the eleventh packet is dropped.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(host.Deliver(Ctl(wirenumbers::kProtoLCP, 9, static_cast<uint8_t>(i), {0, 0, 0, 0})).ok());
  EXPECT_TRUE(host.Logged("PPP manager queue full, dropping packet: Protocol=0xc021"));
  // The length field says 9, but only the 4 header bytes arrived.
  ASSERT_TRUE(host.Deliver({0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 9}).ok());
  EXPECT_TRUE(host.Logged("Failed to parse PPP packet: length field error: 9 > 4"));
  // This frame comes without the FF 03 prefix and is still read as LCP; its 2 bytes of information
  // can't hold the 4-byte header.
  ASSERT_TRUE(host.Deliver({0xC0, 0x21, 1, 1}).ok());
  EXPECT_TRUE(host.Logged("Failed to parse PPP packet: PPP packet too short: 2 bytes"));
  EXPECT_TRUE(host.Pending().empty());
}

TEST_F(DemuxTest, IPPacketsOutsideTheDataPhaseAndWithoutManager) {
  ASSERT_TRUE(host.Deliver(EncodeFrame(wirenumbers::kProtoIPv4, kIPv4)).ok());
  EXPECT_TRUE(host.AdapterPackets().empty());
  EXPECT_TRUE(host.Logged("Received IP packet outside data phase (current: 0, required: 5) - ignoring"));
  // Not an IPv4 packet under 0x0021: dropped before any check.
  ASSERT_TRUE(host.Deliver(EncodeFrame(wirenumbers::kProtoIPv4, Bytes{0x60, 0})).ok());
  // Called directly so that the manager can be null. The same packet was only ignored above, where
  // a manager existed.
  EXPECT_EQ(HandlePPPFrame(EncodeFrame(wirenumbers::kProtoIPv4, kIPv4), nullptr, host).message(), "connection is closing");
  EXPECT_EQ(HandlePPPFrame(EncodeFrame(0x80FD, Bytes{1, 1, 0, 4}), nullptr, host).message(), "connection is closing");
}

// Opens the manager without authentication so the data path runs.
class OpenDemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    n.Start();
    n.NextCtl();
    // The server's request carries a magic number but no option 3, so no authentication is
    // negotiated.
    n.Feed(Ctl(wirenumbers::kProtoLCP, 1, 1, {5, 6, 1, 2, 3, 4}));
    n.NextCtl();
    // The Ack has to repeat the client's options byte for byte: MRU 0x05DC (1500) and the magic
    // number.
    n.Feed(Ctl(wirenumbers::kProtoLCP, 2, 1, {1, 4, 5, 0xDC, 5, 6, 0xA0, 0xA1, 0xA2, 0xA3}));
    // Without authentication the Call-Connected message follows LCP at once, ahead of the first
    // IPCP request.
    ASSERT_TRUE(n.host.Next()->call_connected);
    SentCtl req = n.NextCtl();
    // The Nak suggests only an address; the client asks again with it, and that second request is
    // acknowledged below.
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 3, req.id, {3, 6, 10, 0, 0, 2}));
    SentCtl next = n.NextCtl();
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 2, next.id, next.data));
    n.Feed(Ctl(wirenumbers::kProtoIPCP, 1, 1, {3, 6, 10, 0, 0, 1}));
    n.NextCtl();
    ASSERT_TRUE(n.Result().ok());
  }
  Negotiation n{PPPSettings{"User", "pw", std::chrono::seconds(5)}};
};

TEST_F(OpenDemuxTest, AdapterWritesAndTheirFailures) {
  ASSERT_TRUE(n.host.Deliver(EncodeFrame(wirenumbers::kProtoIPv4, kIPv4)).ok());
  EXPECT_TRUE(n.host.Logged("SSTP -> TUN: 20 bytes (wrote 20 bytes)"));
  struct Case {
    const char* name;
    AdapterWriteResult::Status status;
    const char* write_error;  // nullptr: none
    bool connected;
    bool fails;
    std::string log;
  } cases[] = {
      {"setting up", AdapterWriteResult::Status::kAdapterSettingUp, nullptr, true, false,
       "Dropping IP packet while the current TUN interface is initializing"},
      {"no adapter", AdapterWriteResult::Status::kNoAdapter, nullptr, true, false,
       "TUN interface is nil, cannot forward IP packet"},
      {"closed", AdapterWriteResult::Status::kNoAdapter, nullptr, false, false,
       "TUN interface closed, connection disconnecting"},
      {"write error", AdapterWriteResult::Status::kWritten, "short write", true, true,
       "Failed to write to TUN interface: short write"},
      {"write error while disconnecting", AdapterWriteResult::Status::kWritten, "short write", false,
       false, "TUN write failed during disconnect: short write"},
  };
  // Only a write error while connected is returned to the caller; the other four cases just log
  // and drop the packet.
  for (const Case& c : cases) {
    n.host.adapter_result = {c.status, 0, c.write_error ? Error::New(c.write_error) : Error()};
    n.host.connected = c.connected;
    Error err = n.host.Deliver(EncodeFrame(wirenumbers::kProtoIPv4, kIPv4));
    EXPECT_EQ(!err.ok(), c.fails) << c.name;
    EXPECT_TRUE(n.host.Logged(c.log)) << c.name;
  }
}

}  // namespace
}  // namespace velora
