// The adapter for real: a TUN device in a network namespace of the test's own,
// configured over rtnetlink and answering a ping through the device.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/network/tun/tun_interface.h"
#include "desktop/network/tun/tun_ipv6.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using testsupport::NetNs;

// Given to the adapters as their text function: hands the key back and ignores the arguments, so
// texts stay independent of any translation.
std::string KeyAsText(std::string_view key, std::span<const FmtArg>) { return std::string(key); }

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. A
// sum of 0x1FFFE folds to 0xFFFF and gives 0.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word, so 0xAB adds 0xAB00.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Turns an ICMP echo request into its reply in place.
bool MakeEchoReply(std::vector<uint8_t>& p) {
  // 28 bytes are the shortest IPv4 header (20) plus the ICMP header (8); protocol 1 is ICMP.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  // The header length field counts 32-bit words: 5 means 20 bytes.
  size_t ihl = (p[0] & 0xF) * 4;
  if (p[ihl] != 8) return false;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[ihl] = 0;
  // The checksum field has to be zero while the sum is taken, here and for the IP header below.
  p[ihl + 2] = p[ihl + 3] = 0;
  uint16_t c = Checksum(&p[ihl], p.size() - ihl);
  p[ihl + 2] = static_cast<uint8_t>(c >> 8);
  p[ihl + 3] = static_cast<uint8_t>(c);
  p[10] = p[11] = 0;
  c = Checksum(p.data(), ihl);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  return true;
}

// Gives each test a network namespace of its own, held in ns_. Without the rights to create one,
// SetUp skips the test before its body runs, so bodies can use ns_ unchecked.
class TunLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
    auto ns = NetNs::Create("vtun");
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns.value());
  }
  std::string Show(const std::string& dev) {
    std::string out;
    ns_->Exec({"ip", "addr", "show", "dev", dev}, &out);
    return out;
  }
  std::unique_ptr<NetNs> ns_;
};

TEST_F(TunLinuxTest, ConfiguresPointToPointAddressAndCarriesPackets) {
  // Created with 1400 and configured with 1380, so the MTU checks below prove that Configure set
  // it.
  TunInterface tun("vtun0", 1400, nullptr, KeyAsText);
  Error created, configured;
  const uint8_t local[4] = {10, 9, 0, 2};
  const uint8_t peer[4] = {10, 9, 0, 1};
  // RunInside's own result says only whether the call ran in the namespace. The adapter's errors
  // come out through the captured variables and are checked separately.
  ASSERT_TRUE(ns_->RunInside([&] {
                  created = tun.Create();
                  if (created.ok()) configured = tun.Configure(local, peer, 1380);
                }).ok());
  ASSERT_TRUE(created.ok()) << created.message();
  ASSERT_TRUE(configured.ok()) << configured.message();
  std::string shown = Show("vtun0");
  EXPECT_NE(shown.find("inet 10.9.0.2 peer 10.9.0.1/32"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mtu 1380"), std::string::npos) << shown;
  EXPECT_NE(shown.find(",UP"), std::string::npos) << shown;
  EXPECT_EQ(tun.mtu(), 1380);
  EXPECT_EQ(tun.remoteIP(), (std::array<uint8_t, 4>{10, 9, 0, 1}));

  // Answer pings through the device: the peer is reachable without any route.
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    std::vector<uint8_t> buf(2000);
    while (!stop) {
      auto n = tun.Read(buf);
      if (!n.ok()) return;
      // Cut to the bytes read: MakeEchoReply takes the ICMP length from the vector's size, and
      // leftover buffer bytes would be summed and sent too.
      std::vector<uint8_t> p(buf.begin(), buf.begin() + *n);
      if (MakeEchoReply(p)) tun.Write(p);
    }
  });
  Error ping = ns_->Exec({"ping", "-c", "2", "-W", "3", "10.9.0.1"});
  stop = true;
  // Close comes before the join, because the responder may be waiting in Read, where it cannot see
  // `stop`; the failing read ends it.
  EXPECT_TRUE(tun.Close().ok());
  responder.join();
  EXPECT_TRUE(ping.ok()) << ping.message();
  EXPECT_FALSE(ns_->Exec({"ip", "link", "show", "vtun0"}).ok());  // the device is gone
}

TEST_F(TunLinuxTest, ConflictingAddressIsRolledBack) {
  TunInterface tun("vtun1", 1400, nullptr, KeyAsText);
  Error created;
  ASSERT_TRUE(ns_->RunInside([&] { created = tun.Create(); }).ok());
  ASSERT_TRUE(created.ok()) << created.message();
  // Same local address as Configure will use, but as a /24 without a peer, so it conflicts with
  // the /32 point-to-point form.
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "10.9.1.2/24", "dev", "vtun1"}).ok());
  Error configured;
  const uint8_t local[4] = {10, 9, 1, 2};
  const uint8_t peer[4] = {10, 9, 1, 1};
  ASSERT_TRUE(ns_->RunInside([&] { configured = tun.Configure(local, peer, 1300); }).ok());
  EXPECT_NE(configured.message().find("existing Wintun IPv4 address has unexpected properties"), std::string::npos)
      << configured.message();
  std::string shown = Show("vtun1");
  // 1400 is the value from creation, not the 1300 that the failed Configure asked for.
  EXPECT_NE(shown.find("mtu 1400"), std::string::npos) << shown;  // MTU restored
  EXPECT_EQ(shown.find(",UP"), std::string::npos) << shown;        // admin state restored
  EXPECT_NE(shown.find("10.9.1.2/24"), std::string::npos) << shown;
  EXPECT_TRUE(tun.Close().ok());
}

TEST_F(TunLinuxTest, IPv6AddressAsHostRouteWithoutDadOrRouterAdvertisements) {
  TunInterface tun("vtun2", 1400, nullptr, KeyAsText);
  Error created, configured;
  const uint8_t local[4] = {10, 9, 2, 2};
  const uint8_t peer[4] = {10, 9, 2, 1};
  ASSERT_TRUE(ns_->RunInside([&] {
                  created = tun.Create();
                  if (created.ok()) configured = tun.Configure(local, peer, 1380);
                }).ok());
  ASSERT_TRUE(created.ok() && configured.ok()) << created.message() << configured.message();

  // Refused before anything changes.
  for (const char* bad : {"fe80::2", "::ffff:10.0.0.1", "10.0.0.1", "", "ff02::1", "fdab:739c:8061::2%vtun2"}) {
    // The list holds, in order, a link-local, an IPv4-mapped, a plain IPv4, an empty, a multicast
    // and a zoned address.
    EXPECT_EQ(tun.configureIPv6(bad).message(), "invalid IPv6 tunnel address or MTU") << bad;
  }
  EXPECT_EQ(tun.localIPv6(), "");

  Error v6;
  ASSERT_TRUE(ns_->RunInside([&] { v6 = tun.configureIPv6("fdab:739c:8061::2"); }).ok());
  ASSERT_TRUE(v6.ok()) << v6.message();
  EXPECT_EQ(tun.localIPv6(), "fdab:739c:8061::2");
  std::string shown;
  ns_->Exec({"ip", "-6", "addr", "show", "dev", "vtun2"}, &shown);
  EXPECT_NE(shown.find("inet6 fdab:739c:8061::2/128"), std::string::npos) << shown;
  EXPECT_NE(shown.find("nodad"), std::string::npos) << shown;
  std::string ra;
  ns_->Exec({"cat", "/proc/sys/net/ipv6/conf/vtun2/accept_ra"}, &ra);
  EXPECT_EQ(ra, "0\n");
  EXPECT_TRUE(tun.Close().ok());

  // One below kMinIPv6MTU with an address that was accepted above, so the MTU alone causes the
  // refusal. The device is never created.
  TunInterface small("vtun3", 1279, nullptr, KeyAsText);
  EXPECT_EQ(small.configureIPv6("fdab:739c:8061::2").message(), "invalid IPv6 tunnel address or MTU");
}

TEST(TunIPv6ScriptTest, WindowsScriptNamesTheAdapterByIndex) {
  EXPECT_EQ(windowsTunIPv6Script(17, 1400, "2001:db8::2"),
            "Set-NetIPInterface -InterfaceIndex 17 -AddressFamily IPv6 -NlMtuBytes 1400 -DadTransmits 0 "
            "-RouterDiscovery Disabled -PolicyStore ActiveStore -ErrorAction Stop; New-NetIPAddress -InterfaceIndex "
            "17 -IPAddress '2001:db8::2' -PrefixLength 128 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null");
}

// Moves packets from one adapter to the other, a burst at a time, until a read fails.
void Bridge(TunInterface& from, TunInterface& to) {
  // One block is cut into 64 slots of 1500 bytes. The packets passed to WriteBatch are views into
  // these slots, so they hold only until the next ReadBatch overwrites them.
  constexpr size_t kSlots = 64;
  std::vector<uint8_t> memory(kSlots * 1500);
  std::vector<std::span<uint8_t>> slots;
  for (size_t i = 0; i < kSlots; ++i) slots.push_back(std::span<uint8_t>(memory).subspan(i * 1500, 1500));
  std::vector<int> sizes(kSlots);
  std::vector<std::span<const uint8_t>> packets(kSlots);
  for (;;) {
    auto n = from.ReadBatch(slots, sizes, 0);
    if (!n.ok()) return;
    for (int i = 0; i < *n; ++i) packets[static_cast<size_t>(i)] = slots[static_cast<size_t>(i)].first(static_cast<size_t>(sizes[static_cast<size_t>(i)]));
    size_t written = 0;
    (void)to.WriteBatch(std::span(packets).first(static_cast<size_t>(*n)), &written);
  }
}

// The product alone repeats every 256 bytes; the shifted term adds one every 512. Offsets 0 and
// 512 give 0 and 1, so data displaced by one such block is noticed.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 9)); }

// Two adapters in two namespaces joined by a user-space bridge: a bulk TCP transfer
// between them makes the kernel hand over large offloaded packets, which must come out as
// valid wire packets and go back in (joined) without losing or changing a byte.
TEST_F(TunLinuxTest, BulkTcpThroughTwoBridgedAdaptersArrivesIntact) {
  auto other = NetNs::Create("vtunb");
  ASSERT_TRUE(other.ok()) << other.error().message();
  TunInterface a("vtunA", 1400, nullptr, KeyAsText);
  TunInterface b("vtunB", 1400, nullptr, KeyAsText);
  const uint8_t addr_a[4] = {10, 9, 2, 1};
  const uint8_t addr_b[4] = {10, 9, 2, 2};
  Error err_a, err_b;
  int listener = -1, client = -1;
  ASSERT_TRUE(ns_->RunInside([&] {
                  err_a = a.Create();
                  if (err_a.ok()) err_a = a.Configure(addr_a, addr_b, 1400);
                  // A socket stays in the namespace it was created in, so the test thread can use
                  // both sockets later from outside.
                  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                }).ok());
  ASSERT_TRUE((*other)->RunInside([&] {
                  err_b = b.Create();
                  if (err_b.ok()) err_b = b.Configure(addr_b, addr_a, 1400);
                  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                }).ok());
  ASSERT_TRUE(err_a.ok()) << err_a.message();
  ASSERT_TRUE(err_b.ok()) << err_b.message();
  ASSERT_GE(listener, 0);
  ASSERT_GE(client, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, addr_a, 4);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The port was left at 0, so the kernel picked one at bind. This reads it back into `sa`, which
  // the sender connects to.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // A stalled transfer fails the test instead of hanging it.
  timeval limit{30, 0};
  // On Linux the send timeout also bounds connect.
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);

  std::thread ab([&] { Bridge(a, b); });
  std::thread ba([&] { Bridge(b, a); });
  constexpr size_t kTotal = 16 << 20;
  std::thread sender([&] {
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::vector<uint8_t> chunk(256 << 10);
    for (size_t sent = 0; sent < kTotal;) {
      const size_t n = std::min(chunk.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i);
      // May take fewer than n bytes. The next round refills the chunk from the new `sent` offset,
      // so the pattern continues without a gap. MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE.
      ssize_t w = ::send(client, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    ::shutdown(client, SHUT_WR);
  });
  size_t received = 0, wrong = 0;
  pollfd pfd{listener, POLLIN, 0};
  // Bounds the wait for the connection, since accept would block. After a timeout `received` stays
  // 0 and the total check fails.
  if (::poll(&pfd, 1, 30000) == 1) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      // Zero is the sender's shutdown after its last byte; a negative value includes the 30 s
      // receive timeout.
      if (n <= 0) break;
      // Compares by position in the whole stream, as recv's pieces need not match the sender's
      // chunks.
      for (ssize_t i = 0; i < n; ++i) wrong += buf[static_cast<size_t>(i)] != PatternByte(received + static_cast<size_t>(i));
      received += static_cast<size_t>(n);
    }
    ::close(conn);
  }
  // The order matters: the sender needs both bridges until it is done, and the bridges end only
  // when closing the adapters makes their reads fail.
  sender.join();
  EXPECT_TRUE(a.Close().ok());
  EXPECT_TRUE(b.Close().ok());
  ab.join();
  ba.join();
  ::close(listener);
  ::close(client);
  // Both checks are needed: `wrong` counts only bytes that arrived, so a transfer cut short could
  // still leave it at 0.
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace velora
