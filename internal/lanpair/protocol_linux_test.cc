// Both ends of the LAN-pair protocol over loopback TCP: the pinned handshake, the
// request and reply, and the TCP and UDP relays with half-close.
#include "internal/lanpair/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "internal/lanpair/relay.h"
#include "internal/lanpair/target_test_util.h"
#include "internal/netio/io_errors.h"
#include "testsupport/loopback_socket.h"

namespace velora::lanpair {
namespace {

using testsupport::LoopbackSocket;

// The same fill byte gives the same key each time, so the tests tell devices apart by small
// numbers. The result is dereferenced unchecked because the seed is always 32 bytes.
PrivateKey KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *PrivateKeyFromSeed(seed);
}

// Returns the descriptor it was given, so that the call can wrap one in an expression.
int NonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A connected pair of non-blocking TCP sockets over loopback: {visitor end, gateway end}.
std::pair<int, int> TcpPair() {
  // The connect can complete before the accept is called, since the kernel queues the connection
  // on the listener; one thread can therefore make both ends.
  LoopbackSocket listener = LoopbackSocket::Listen();
  const int client = testsupport::ConnectLoopback(listener.port());
  const int server = testsupport::AcceptConnection(listener.fd());
  return {NonBlocking(client), NonBlocking(server)};
}


// A gateway serving one connection in a thread, counting its dial calls.
struct Gateway {
  // Config and dial must be set before Start, because the serving thread reads them without a
  // lock. The future is declared last and so destroyed first; its destructor waits for the thread,
  // which still uses the other members.
  PairedTlsConfig config;
  DialFn dial;
  std::atomic<int> dials{0};
  std::future<Error> served;

  void Start(int fd, const Ctx& ctx = Context::Background()) {
    served = std::async(std::launch::async, [this, fd, ctx] {
      return Serve(ctx, fd, &config, [this](const Ctx& c, const DialRequest& r) {
        // Counted before the dial runs, so a denied dial counts too, and a count of 0 proves that
        // the gateway never got as far as the callback.
        ++dials;
        return dial(c, r);
      });
    });
  }
};

// For tests in which the gateway must stop before dialing; if it did dial, the target would be
// denied and the count would show it.
DialFn Refuse() {
  return [](const Ctx&, const DialRequest&) -> Result<std::shared_ptr<PairConn>> { return Error::New("never"); };
}

// Starts the gateway on one end of a fresh connection and opens `target` from the other
// as a visitor with `visitor_key` that pins `pinned`.
Result<std::shared_ptr<PairConn>> OpenThrough(Gateway& gateway, const PrivateKey& visitor_key, const PublicKey& pinned,
                                              const Target& target) {
  auto [visitor_fd, gateway_fd] = TcpPair();
  // The gateway has to be running first: Open blocks in the handshake until the other end answers.
  gateway.Start(gateway_fd);
  PairedTlsConfig client = *ClientTLS(visitor_key, pinned);
  return Open(Context::Background(), visitor_fd, &client, target);
}

// A TCP service on loopback that echoes what it reads and, at the end of its input,
// half-closes: the relay must carry both ends.
struct EchoService {
  // Declared before the thread, so the port is already listening when the constructor returns and
  // a dial cannot come too early.
  LoopbackSocket listener = LoopbackSocket::Listen();
  std::thread thread;
  EchoService() {
    thread = std::thread([this] {
      const int fd = testsupport::AcceptConnection(listener.fd());
      char buf[4096];
      for (;;) {
        const long n = testsupport::ReceiveBytes(fd, buf, sizeof buf);
        // Zero is the end of the input and a negative value an error; both lead to the half-close
        // below.
        if (n <= 0) break;
        testsupport::SendBytes(fd, buf, static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      testsupport::CloseConnection(fd);
    });
  }
  // The thread uses the listener, so it must finish before the members are destroyed. It finishes
  // once its connection has reached the end of its input.
  ~EchoService() { thread.join(); }
};

Result<std::shared_ptr<PairConn>> DialLoopbackTcp(int port) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return Error::New("connect failed");
  // The flag is true for stream sockets and false for the datagram sockets in the UDP tests.
  return std::shared_ptr<PairConn>(std::make_shared<SocketConn>(NonBlocking(fd), true));
}

// Reads until Read reports an error, which is also how the end of the stream arrives. A broken
// connection looks the same here, so callers compare the content.
std::string ReadAll(PairConn& conn) {
  std::string out;
  uint8_t buf[1024];
  for (;;) {
    Result<size_t> n = conn.Read(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(LanPairProtocol, PinnedPairRelaysTcpWithHalfClose) {
  const PrivateKey gateway_key = KeyOf(1), visitor_key = KeyOf(2);
  const PublicKey visitor_pub = PublicKeyOf(visitor_key);
  EchoService echo;
  Gateway gateway;
  // The policy refers to visitor_pub on this stack; it is declared before the gateway and so
  // outlives the serving thread.
  gateway.config = *ServerTLS(gateway_key, [&](const PublicKey& k) { return k == visitor_pub; });
  PublicKey seen{};
  std::string seen_target;
  gateway.dial = [&](const Ctx&, const DialRequest& r) {
    // Written on the gateway's thread. The test reads both values only after served.get(), which
    // orders the accesses.
    seen = r.peer;
    seen_target = FormatEndpoint(r.target.Address, r.target.Port) + "/" + r.target.Protocol;
    return DialLoopbackTcp(echo.listener.port());
  };
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, visitor_key, PublicKeyOf(gateway_key), TestTarget("tcp", "10.0.0.5", 8080));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Large enough to split at each stage: at least 13 TLS records of at most 16384 bytes, and at
  // least 49 reads of the echo service's 4096-byte buffer.
  const std::string payload(200000, 'x');
  ASSERT_FALSE((*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
  // Our half-close reaches the service, whose own half-close comes back after the echo.
  ASSERT_FALSE((*conn)->CloseWrite());
  // The echo service closes its side only after it has read the end of its input, so this returns
  // only if the half-close crossed the relay in both directions.
  EXPECT_EQ(ReadAll(**conn), payload);
  (*conn)->Abort();
  // An empty Error converts to false, so this expects the relay to have ended normally.
  EXPECT_FALSE(gateway.served.get());
  EXPECT_EQ(seen, visitor_pub);
  EXPECT_EQ(seen_target, "10.0.0.5:8080/tcp");
}

TEST(LanPairProtocol, PinnedPairRelaysUdpDatagrams) {
  const PrivateKey gateway_key = KeyOf(3), visitor_key = KeyOf(4);
  LoopbackSocket service = LoopbackSocket::Udp();
  std::thread echo([&] {
    // Larger than the biggest UDP payload, so no datagram is cut short on receipt.
    char buf[70000];
    // One round for each of the three sizes sent below; after the third the thread ends and can be
    // joined.
    for (int i = 0; i < 3; ++i) {
      testsupport::DatagramPeer from;
      const long n = testsupport::ReceiveDatagram(service.fd(), buf, sizeof buf, &from);
      if (n < 0) return;
      testsupport::SendDatagram(service.fd(), buf, static_cast<size_t>(n), from);
    }
  });
  Gateway gateway;
  gateway.config = *ServerTLS(gateway_key, [](const PublicKey&) { return true; });
  gateway.dial = [&](const Ctx&, const DialRequest& r) -> Result<std::shared_ptr<PairConn>> {
    EXPECT_EQ(r.target.Protocol, "udp");
    // Connecting a UDP socket fixes its peer, so the relay can send without an address and
    // receives only what this service sends.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(service.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return std::shared_ptr<PairConn>(std::make_shared<SocketConn>(fd, false));
  };
  // The address in the request is only a name here: the callback checks the protocol and connects
  // to the loopback service whatever the address says.
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, visitor_key, PublicKeyOf(gateway_key), TestTarget("udp", "fd00::5", 53));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  // The empty datagram must survive the framing and not be taken for the end of the stream. The
  // one of 60000 bytes needs at least four TLS records and must come back as one datagram; its
  // fill byte is 60000 mod 256 = 96.
  for (size_t size : {size_t{1}, size_t{0}, size_t{60000}}) {
    std::vector<uint8_t> datagram(size, static_cast<uint8_t>(size));
    ASSERT_FALSE((*conn)->Write(datagram));
    Result<size_t> n = (*conn)->Read(buffer);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *n), datagram);
  }
  (*conn)->Abort();
  EXPECT_FALSE(gateway.served.get());  // the visitor's end is a normal end of the association
  echo.join();
}

TEST(LanPairProtocol, UnpinnedVisitorFailsBeforeAnyApplicationByte) {
  const PrivateKey gateway_key = KeyOf(5), visitor_key = KeyOf(6);
  Gateway gateway;
  gateway.config = *ServerTLS(gateway_key, [](const PublicKey&) { return false; });
  gateway.dial = Refuse();
  // The visitor writes its request as soon as its side of the handshake is done.
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, visitor_key, PublicKeyOf(gateway_key), TestTarget("tcp", "10.0.0.5", 80));
  // In TLS 1.3 the client can finish before the server has judged its certificate, so the failure
  // may come from the handshake, the write or the reply. Only the fact of failing is checked, not
  // the message.
  EXPECT_FALSE(conn.ok());
  Error served = gateway.served.get();
  // The gateway made the decision itself, so its own error carries the exact reason.
  EXPECT_EQ(served.message(), "LAN pairing peer key is not authorized");
  EXPECT_EQ(gateway.dials.load(), 0);
}

TEST(LanPairProtocol, UnpinnedGatewayFailsTheVisitorHandshake) {
  const PrivateKey gateway_key = KeyOf(7), other_key = KeyOf(8), visitor_key = KeyOf(9);
  Gateway gateway;
  gateway.config = *ServerTLS(gateway_key, [](const PublicKey&) { return true; });
  gateway.dial = Refuse();
  // The visitor pins the key of a third device while the gateway presents its own, and the
  // gateway's policy admits everyone, so only the visitor's pin can refuse.
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, visitor_key, PublicKeyOf(other_key), TestTarget("tcp", "10.0.0.5", 80));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "LAN pairing peer key is not authorized");
  EXPECT_TRUE(gateway.served.get());  // the visitor broke the handshake off
  EXPECT_EQ(gateway.dials.load(), 0);
}

TEST(LanPairProtocol, OwnKeyIsNeverAPeer) {
  // Both ends hold the same key. The visitor's pin matches it and the gateway's policy admits
  // every key, so the refusal can come only from the own-key rule.
  const PrivateKey key = KeyOf(10);
  Gateway gateway;
  gateway.config = *ServerTLS(key, [](const PublicKey&) { return true; });
  gateway.dial = Refuse();
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, key, PublicKeyOf(key), TestTarget("tcp", "10.0.0.5", 80));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "LAN pairing peer key is not authorized");
  (void)gateway.served.get();
  EXPECT_EQ(gateway.dials.load(), 0);
}

TEST(LanPairProtocol, DeniedDialGivesTheRefusal) {
  const PrivateKey gateway_key = KeyOf(11), visitor_key = KeyOf(12);
  Gateway gateway;
  gateway.config = *ServerTLS(gateway_key, [](const PublicKey&) { return true; });
  // This text stays on the gateway. The protocol sends a single reply byte, so the visitor reports
  // its fixed refusal and Serve its own general message.
  gateway.dial = [](const Ctx&, const DialRequest&) -> Result<std::shared_ptr<PairConn>> {
    return Error::New("LAN target is not authorized on this gateway");
  };
  Result<std::shared_ptr<PairConn>> conn = OpenThrough(gateway, visitor_key, PublicKeyOf(gateway_key), TestTarget("tcp", "10.0.0.5", 80));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "LAN pairing target was refused");
  EXPECT_EQ(gateway.served.get().message(), "LAN pairing target was denied or unavailable");
  EXPECT_EQ(gateway.dials.load(), 1);
}

TEST(LanPairProtocol, ConfigurationErrors) {
  const PrivateKey key = KeyOf(13);
  // A null pointer becomes an empty std::function, which ServerTLS refuses before it looks at the
  // key.
  EXPECT_EQ(ServerTLS(key, nullptr).error().message(), "LAN pairing requires a visitor key policy");
  EXPECT_EQ(ClientTLS(key, PublicKey{}).error().message(), "LAN pairing requires a valid gateway public key");
  PrivateKey broken = key;
  // Index 40 lies in the public half, which covers bytes 32 to 63. The seed is intact, so the
  // derivation succeeds and it is the comparison that fails. The pinned key is valid, so the error
  // is not about the pin.
  broken[40] ^= 1;
  EXPECT_EQ(ClientTLS(broken, PublicKeyOf(KeyOf(14))).error().message(), "invalid LAN pairing private key");
  // The configuration is checked before the socket is used, so a descriptor of -1 is enough here.
  EXPECT_EQ(Serve(Context::Background(), -1, nullptr, nullptr).message(),
            "LAN pairing gateway requires TLS configuration and a local authorization callback");
  EXPECT_EQ(Open(Context::Background(), -1, nullptr, TestTarget("tcp", "10.0.0.5", 80)).error().message(),
            "LAN pairing visitor requires a paired TLS configuration");
}

TEST(LanPairProtocol, SilentVisitorEndsAtTheSetupLimitWhenTheContextEnds) {
  const PrivateKey gateway_key = KeyOf(15);
  Gateway gateway;
  gateway.config = *ServerTLS(gateway_key, [](const PublicKey&) { return true; });
  gateway.dial = Refuse();
  auto [visitor_fd, gateway_fd] = TcpPair();
  // 200 ms is far below the ten seconds of the setup limit, so it is the end of the given context
  // that has to stop the handshake.
  const Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  gateway.Start(gateway_fd, ctx);
  EXPECT_TRUE(gateway.served.get());  // no handshake ever came
  ::close(visitor_fd);
}

}  // namespace
}  // namespace velora::lanpair

namespace velora::lanpair {
namespace {

TEST(LanPairProtocol, IdleUdpAssociationEndsQuietlyAndABusyOneDoesNot) {
  // Socket pairs stand in for the TLS leg and the local service, so the relay's idle limit is
  // tested without a handshake. The relay holds index 0 of each pair and the test index 1.
  int stream[2], datagram[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, stream), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, datagram), 0);
  // Datagrams cross the stream pair framed, so both of its ends are wrapped; the datagram pair
  // keeps message boundaries by itself.
  auto framed = std::make_shared<DatagramConn>(std::make_shared<SocketConn>(stream[0], true));
  auto far_stream = std::make_shared<DatagramConn>(std::make_shared<SocketConn>(stream[1], true));
  auto local = std::make_shared<SocketConn>(datagram[0], false);
  auto far_local = std::make_shared<SocketConn>(datagram[1], false);
  std::future<Error> relay = std::async(std::launch::async, [&] {
    return ProxyUDP(Context::Background(), framed, local, std::chrono::milliseconds(600));
  });
  // Busy for longer than the idle limit: every datagram renews it. Each gap leaves the
  // limit half a second of room, so a loaded machine's scheduling delay does not end it.
  std::vector<uint8_t> buffer(kMaxDatagram + 1);
  // Ten rounds with a pause of 100 ms take at least a second, well past the limit of 600 ms, so a
  // limit counted from the start would have ended the relay before the loop does.
  for (int i = 0; i < 10; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_FALSE(far_stream->Write(std::span<const uint8_t>(&byte, 1)));
    // Waiting for each datagram at the far end shows that the relay was still forwarding in that
    // round.
    Result<size_t> n = far_local->Read(buffer);
    ASSERT_TRUE(n.ok()) << i;
    EXPECT_EQ(buffer[0], byte);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A wait of zero only polls: timeout means that the relay has not returned yet.
  EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Then idle: the association ends without an error.
  EXPECT_FALSE(relay.get());
}

}  // namespace
}  // namespace velora::lanpair
