#include "ternwick/packetgateway/socket_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::T;

// A connection with only the basics; the capability mix-ins below add the rest.
class basicConn : public NativeConn {
 public:
  explicit basicConn(Target remote, ConnKind kind = ConnKind::kDatagram) : remote_(remote), kind_(kind) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    out[0] = 'r';
    return size_t(1);
  }
  Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {}
  ConnKind Kind() const override { return kind_; }
  Target RemoteAddr() const override { return remote_; }

 private:
  Target remote_;
  ConnKind kind_;
};

class datagramAndPacketConn : public basicConn, public DatagramReader, public PacketReader {
 public:
  using basicConn::basicConn;
  Result<DatagramRead> ReadDatagram(std::span<uint8_t>) override { return DatagramRead{7, T("1.2.3.4", 1), true}; }
  Result<DatagramRead> ReadFrom(std::span<uint8_t>) override { return DatagramRead{9, T("5.6.7.8", 2), false}; }
};

class messageConn : public basicConn, public MessageReader {
 public:
  messageConn(Target remote, int flags) : basicConn(remote), flags_(flags) {}
  Result<MessageRead> ReadMsgUDP(std::span<uint8_t>) override { return MessageRead{3, 0, flags_, T("1.2.3.4", 53)}; }

 private:
  int flags_;
};

// Raw access over a real socket (or a bad handle, or an access that itself fails).
class rawConn : public basicConn, public RawSocketAccess {
 public:
  rawConn(Target remote, int fd, Error accessError = Error()) : basicConn(remote), fd_(fd), err_(accessError) {}
  Error Control(const std::function<Error(intptr_t)>& fn) override {
    if (err_) return err_;
    return fn(fd_);
  }

 private:
  int fd_;
  Error err_;
};

TEST(SocketOptionsTest, DatagramReadsFollowTheCapabilityOrder) {
  uint8_t buf[16];
  datagramAndPacketConn both(T("1.2.3.4", 1));
  Result<DatagramRead> r = readDatagram(both, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 7u);
  EXPECT_TRUE(r->truncated);

  messageConn cut(T("1.2.3.4", 53), kTruncatedMessageFlags);
  EXPECT_TRUE(readDatagram(cut, buf)->truncated);
  messageConn whole(T("1.2.3.4", 53), 0);
  EXPECT_FALSE(readDatagram(whole, buf)->truncated);
  EXPECT_EQ(readDatagram(whole, buf)->source, T("1.2.3.4", 53));

  basicConn plain(T("9.9.9.9", 99));
  r = readDatagram(plain, buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source, T("9.9.9.9", 99));
  EXPECT_FALSE(r->truncated);
}

TEST(SocketOptionsTest, WithoutOperationsOrRawAccessEverythingElseFails) {
  basicConn plain(T("1.2.3.4", 1));
  EXPECT_TRUE(socketBuffers(plain).error().Is(kErrPacketRejected));
  EXPECT_TRUE(setDontFragment(plain, true).Is(kErrPacketRejected));
  EXPECT_TRUE(socketMTU(plain).error().Is(kErrPacketRejected));
}

TEST(SocketOptionsTest, IPv6LevelOnlyForTrueIPv6DatagramSockets) {
  EXPECT_FALSE(ipv6Socket(basicConn(T("::ffff:192.0.2.1", 53))));
  EXPECT_TRUE(ipv6Socket(basicConn(T("2001:db8::1", 53))));
  EXPECT_FALSE(ipv6Socket(basicConn(T("192.0.2.1", 53))));
  EXPECT_FALSE(ipv6Socket(basicConn(T("2001:db8::1", 443), ConnKind::kStream)));
}

TEST(SocketOptionsTest, RawFormsOnLinuxSockets) {
  int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
  int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(v4, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_port = htons(9);
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(v4, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);

  rawConn c4(T("127.0.0.1", 9), v4);
  Result<Buffers> b = socketBuffers(c4);
  ASSERT_TRUE(b.ok());
  EXPECT_GT(b->receive, 0);
  EXPECT_GT(b->send, 0);
  ASSERT_FALSE(setDontFragment(c4, true));
  int mode = 0;
  socklen_t len = sizeof mode;
  getsockopt(v4, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len);
  EXPECT_EQ(mode, IP_PMTUDISC_DO);
  ASSERT_FALSE(setDontFragment(c4, false));
  getsockopt(v4, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len);
  EXPECT_EQ(mode, IP_PMTUDISC_DONT);
  Result<uint32_t> mtu = socketMTU(c4);
  ASSERT_TRUE(mtu.ok()) << mtu.error().message();
  EXPECT_GE(*mtu, 1280u);  // the loopback MTU

  rawConn c6(T("2001:db8::1", 9), v6);
  ASSERT_FALSE(setDontFragment(c6, true));
  int dontfrag = 0;
  getsockopt(v6, IPPROTO_IPV6, IPV6_DONTFRAG, &dontfrag, &len);
  EXPECT_EQ(dontfrag, 1);

  // A failing read ends the call with its error; a failing access wins over everything.
  rawConn bad(T("127.0.0.1", 9), -1);
  EXPECT_FALSE(socketBuffers(bad).ok());
  const Error denied = Error::New("no raw access");
  rawConn refused(T("127.0.0.1", 9), v4, denied);
  EXPECT_TRUE(socketBuffers(refused).error().Is(denied));
  EXPECT_TRUE(setDontFragment(refused, true).Is(denied));
  EXPECT_TRUE(socketMTU(refused).error().Is(denied));
  ::close(v4);
  ::close(v6);
}

}  // namespace
}  // namespace velora::packetgateway
