/*
 * Checks the snapshot and the receive buffer setting on sockets made by LoopbackPair, and the
 * Windows decoder on a hand-made buffer. The socket tests go through ownedConn's public methods,
 * so they also cover its checks of kind, range and closed state.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/native_tcp_reader.h"
#include "ternwick/physical/owned_conn.h"
#include "ternwick/physical/owned_conn_test_util.h"

namespace velora::ternwick::physical {
namespace {

using packetgateway::NativeSocketError;

TEST(NativeTCPReaderTest, OpenTCPConnectionSnapshot) {
  LoopbackPair pair(SOCK_STREAM);
  const auto s = pair.conn->NativeTCPReaderSnapshot();
  EXPECT_TRUE(s.Supported);
  EXPECT_TRUE(s.LocalPortKnown && s.RemotePortKnown);
  EXPECT_TRUE(s.AvailableBytesKnown);
  EXPECT_TRUE(s.ReceiveBufferKnown && s.SendBufferKnown);
  EXPECT_EQ(s.SocketError, NativeSocketError::kNone);
  EXPECT_TRUE(s.TCPInfo.Queried && s.TCPInfo.Known);
  // 4 is the record's number for established; Linux itself uses 1, so this also checks the
  // renumbering.
  EXPECT_EQ(s.TCPInfo.StateRaw, 4u);
  EXPECT_EQ(s.TCPInfo.ReturnedBytes, 88u);
  EXPECT_GT(s.TCPInfo.MSS, 0u);
}

TEST(NativeTCPReaderTest, ClosedAndDatagramConnections) {
  LoopbackPair tcp(SOCK_STREAM);
  tcp.conn->Close();
  const auto closed = tcp.conn->NativeTCPReaderSnapshot();
  EXPECT_TRUE(closed.Supported);
  EXPECT_EQ(closed.SocketError, NativeSocketError::kClosed);
  // The ports come from addresses kept in the connection, not from the socket, so closing does not
  // lose them.
  EXPECT_TRUE(closed.LocalPortKnown && closed.RemotePortKnown);
  EXPECT_FALSE(closed.TCPInfo.Known);

  LoopbackPair udp(SOCK_DGRAM);
  const auto s = udp.conn->NativeTCPReaderSnapshot();
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.SocketError, NativeSocketError::kUnsupported);
  // 131072 lies within the accepted range, so the refusal comes from the datagram kind and not
  // from the size.
  EXPECT_TRUE(udp.conn->ConfigureNativeTCPReceiveBuffer(131072).error().Is(packetgateway::kErrUnsupportedOperation));
}

TEST(NativeTCPReaderTest, ReceiveBufferBoundsAndReadback) {
  LoopbackPair pair(SOCK_STREAM);
  EXPECT_TRUE(pair.conn->ConfigureNativeTCPReceiveBuffer(65535).error().Is(exitcodes::kInvalidOptions));
  EXPECT_TRUE(pair.conn->ConfigureNativeTCPReceiveBuffer(4194305).error().Is(exitcodes::kInvalidOptions));
  // These are the two ends of the accepted range. The larger one needs a system ceiling of at
  // least 2097152, which Linux doubles on reading back, or the privilege for the forced setting.
  for (int64_t size : {int64_t{65536}, int64_t{4194304}}) {
    auto got = pair.conn->ConfigureNativeTCPReceiveBuffer(size);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_GE(got->receive, size);  // Linux reports twice what it was given
    EXPECT_LE(got->receive, 2 * size);
    EXPECT_GE(got->send, 0);
  }
}

TEST(NativeTCPReaderTest, WindowsRecordDecoding) {
  uint8_t buf[88] = {};
  buf[0] = 4;
  buf[4] = 0xB4, buf[5] = 0x05;  // MSS 1460
  buf[84] = 2;
  packetgateway::NativeTCPInfoSnapshot full;
  decodeNativeTCPInfoV0(buf, sizeof buf, 88, full);
  EXPECT_TRUE(full.Known);
  EXPECT_EQ(full.StateRaw, 4u);
  EXPECT_EQ(full.MSS, 1460u);
  EXPECT_EQ(full.SynRetrans, 2);
  packetgateway::NativeTCPInfoSnapshot shortOne;
  // The buffer itself is still 88 bytes long; the reported count of 87 alone makes the record
  // malformed.
  decodeNativeTCPInfoV0(buf, sizeof buf, 87, shortOne);
  EXPECT_FALSE(shortOne.Known);
  EXPECT_EQ(shortOne.Error, NativeSocketError::kMalformed);
  EXPECT_EQ(shortOne.ReturnedBytes, 87u);
}

}  // namespace
}  // namespace velora::ternwick::physical
