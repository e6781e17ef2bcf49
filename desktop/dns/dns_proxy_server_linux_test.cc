// The serving sockets themselves, with a resolver the test holds.
#include "desktop/dns/dns_proxy_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "desktop/dns/dns_proxy_test_util.h"
#include "testsupport/held_call.h"

namespace velora {
namespace {

using namespace dnstest;

// Answers nothing from the cache; Resolve waits until the test lets it go, then echoes
// the query back as its answer.
class HeldResolver : public QueryResolver {
 public:
  bool ResolveFromCache(std::span<const uint8_t>, std::vector<uint8_t>&) override { return false; }
  Result<std::vector<uint8_t>> Resolve(const Ctx&, std::span<const uint8_t> query) override {
    call.Hold();
    return std::vector<uint8_t>(query.begin(), query.end());
  }
  bool WaitEntered() { return call.WaitEntered(); }
  void Release() { call.Release(); }

 private:
  testsupport::HeldCall call;
};

// Whether 127.0.0.1:port can be bound for UDP now (false while the server still holds it).
bool UdpPortFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

TEST(ProxyServerTest, StopKeepsTheSocketsUntilTheLastWorkerHasAnswered) {
  auto server = ProxyServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string local = (*server)->LocalAddress();
  const uint16_t port = static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  auto resolver = std::make_shared<HeldResolver>();
  ProxyServeSettings settings;
  settings.resolver = resolver;
  settings.ctx = Context::Background();
  settings.queryTimeout = std::chrono::seconds(30);
  settings.limits.workers = 2;
  (*server)->Serve(settings);

  std::optional<Bytes> answer;
  std::thread client([&] { answer = UdpAsk(port, Query("held.test", 1, 0x5151), std::chrono::seconds(10)); });
  ASSERT_TRUE(resolver->WaitEntered());

  // A worker is still answering: the stop cannot finish, and the socket it will answer on
  // stays open (its number cannot pass to anything else meanwhile).
  EXPECT_FALSE((*server)->Stop(std::chrono::milliseconds(50)));
  EXPECT_FALSE(UdpPortFree(port));
  resolver->Release();
  client.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Query("held.test", 1, 0x5151));  // the late answer went to its client

  // Once every thread has ended, a stop closes the sockets before it returns.
  EXPECT_TRUE((*server)->Stop(std::chrono::seconds(5)));
  EXPECT_TRUE(UdpPortFree(port));
}

}  // namespace
}  // namespace velora
