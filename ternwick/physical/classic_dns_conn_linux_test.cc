/*
 * Sends queries through the filtering connection over loopback sockets and reads the far end to
 * see what really left. Both socket kinds are covered: the stream test follows the rewritten
 * length prefix, the datagram test the restriction to one peer. Each ends with a non-blocking
 * read, which shows that the refused writes sent nothing.
 */
#include "ternwick/physical/classic_dns_conn.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/classic_dns.h"
#include "ternwick/physical/owned_conn_test_util.h"

namespace velora::ternwick::physical {
namespace {

const std::vector<uint8_t> kQuery = {0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                     7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};

std::vector<uint8_t> queryWithOpt(std::vector<uint8_t> q) {
  q[11] = 1;
  // 0x04D0 is a payload size of 1232, above the filter's minimum of 512.
  for (uint8_t b : {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}) q.push_back(b);
  return q;
}

std::vector<uint8_t> framedQuery(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> out(m.size() + 2);
  out[0] = static_cast<uint8_t>(m.size() >> 8);
  out[1] = static_cast<uint8_t>(m.size());
  std::copy(m.begin(), m.end(), out.begin() + 2);
  return out;
}

TEST(ClassicDNSConnTest, StreamWritesTheFilteredQueryAndReportsTheCallersLength) {
  LoopbackPair pair(SOCK_STREAM);
  classicDNSConn dns(pair.conn, true);
  const auto written = framedQuery(queryWithOpt(kQuery));
  auto n = dns.Write(written);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The caller handed over 42 bytes, a prefix of 2 and a query of 40, though 31 reach the peer.
  EXPECT_EQ(*n, written.size());
  std::vector<uint8_t> got(512);
  const ssize_t r = ::recv(pair.peer(), got.data(), got.size(), 0);
  // A failed recv returns -1, which is raised to 0 so that the resize does not ask for a huge
  // buffer.
  got.resize(static_cast<size_t>(std::max<ssize_t>(r, 0)));
  EXPECT_EQ(got, framedQuery(kQuery));

  std::vector<uint8_t> mx = kQuery;
  // Byte 26 is the low byte of the question type, and 15 is MX.
  mx[26] = 15;
  EXPECT_TRUE(dns.Write(framedQuery(mx)).error().Is(kErrDNSRequiresAddressQuestion));
  std::vector<uint8_t> bad = framedQuery(kQuery);
  bad[1] = static_cast<uint8_t>(bad[1] + 1);
  EXPECT_TRUE(dns.Write(bad).error().Is(kErrInvalidDNSFraming));
  EXPECT_EQ(::recv(pair.peer(), got.data(), got.size(), MSG_DONTWAIT), -1);  // nothing more was sent
}

TEST(ClassicDNSConnTest, DatagramsGoOnlyToTheConnectedServer) {
  LoopbackPair pair(SOCK_DGRAM);
  classicDNSConn dns(pair.conn, false);
  EXPECT_TRUE(dns.WriteTo(kQuery, "127.0.0.1:1").error().Is(kErrDNSPeerDiffers));
  auto n = dns.WriteTo(kQuery, pair.conn->RemoteAddr().ToString());
  ASSERT_TRUE(n.ok());
  std::vector<uint8_t> got(512);
  const ssize_t r = ::recv(pair.server(), got.data(), got.size(), 0);
  EXPECT_EQ(r, static_cast<ssize_t>(kQuery.size()));

  auto* datagram = dynamic_cast<ownedDatagram*>(pair.conn.get());
  ASSERT_NE(datagram, nullptr);
  // The underlying datagram connection refuses a foreign address by itself, with its own error,
  // even when the filter is bypassed.
  EXPECT_TRUE(datagram->WriteTo(kQuery, "127.0.0.1:9").error().Is(exitcodes::kInvalidOptions));
  EXPECT_EQ(::recv(pair.server(), got.data(), got.size(), MSG_DONTWAIT), -1);
}

}  // namespace
}  // namespace velora::ternwick::physical
