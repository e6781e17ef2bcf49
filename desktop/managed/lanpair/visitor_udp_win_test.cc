// The visitor's loopback UDP listener on Winsock: a read that finds no datagram waits for
// the next one instead of ending the listener.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/managed/lanpair/visitor.h"
#include "internal/netio/socket_ops.h"

namespace velora {
namespace {

class NoRoutes : public LANPairRouteOwner {
 public:
  Error Recover() override { return {}; }
  Error Start(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  Error Apply(const Ctx&, const std::vector<std::string>&) override { return {}; }
  Error Stop() override { return {}; }
};

// A relay that keeps what it is sent and answers nothing until it is aborted.
class RecordingRelay : public lanpair::PairConn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return aborted_; });
    return Error::New("aborted");
  }
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
    return {};
  }
  Error CloseWrite() override { return {}; }
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  void SetDeadline(Clock::time_point) override {}
  // The datagrams once `count` have come, or what came within 20 s.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return written_.size() >= count; });
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
  std::vector<std::string> written_;
};

uint16_t FreeUdpPort() {
  SocketGuard probe(*NewSocket(AF_INET, SOCK_DGRAM));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)BindSocket(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  int length = sizeof at;
  getsockname(static_cast<SOCKET>(probe.get()), reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

TEST(WindowsLANPairVisitorUdp, RelaysDatagramsThatComeApart) {
  auto relay = std::make_shared<RecordingRelay>();
  lanPairVisitorRuntime runtime(std::make_shared<NoRoutes>());
  const uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  LANPairRelayOpener opener = [relay](const Ctx&) -> Result<std::shared_ptr<lanpair::PairConn>> {
    return std::shared_ptr<lanpair::PairConn>(relay);
  };
  ASSERT_TRUE(runtime.listen(*netaddr::ParseIPAddr("127.0.0.1"), port, opener, "udp").ok());

  SocketGuard local(*NewSocket(AF_INET, SOCK_DGRAM));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(SocketSendTo(local.get(), "one", 3, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  EXPECT_EQ(relay->WaitFor(1), std::vector<std::string>{"one"});
  // The listener has met an empty socket meanwhile; it must still be reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(SocketSendTo(local.get(), "two", 3, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  EXPECT_EQ(relay->WaitFor(2), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(runtime.stop().ok());
}

}  // namespace
}  // namespace velora
