// What a session report tells the control service about a relay it named: a port that
// answers without TLS and a port that refuses end with the same code.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ternwick/exit/loopback_path_test_util.h"
#include "ternwick/exit/session_handler.h"
#include "ternwick/exit/session_request_test_util.h"

namespace velora::ternwick::exit {
namespace {

// A listening socket on 127.0.0.1 and its port.
std::pair<int, int> ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return {fd, ntohs(at.sin_port)};
}

// Sessions whose relay is on this machine's loopback, which the options admit.
class ExitSessionRelay : public ::testing::Test {
 protected:
  SessionResult RunAt(int port) {
    SessionRequest request = RelaySessionRequest(path_, "127.0.0.1");
    request.Command.DataPort = port;
    return handler_->RunSession(Context::Background(), request);
  }

 private:
  std::shared_ptr<SessionHandler> handler_ = NewSSTPSessionHandler([] {
    SessionOptions options;
    options.RelayPrefixes = {packetgateway::Prefix::Parse("127.0.0.0/8")};
    return options;
  }());
  std::shared_ptr<NetworkPath> path_ = std::make_shared<LoopbackPath>();
};

TEST_F(ExitSessionRelay, AnAnsweringPortWithoutTlsEndsLikeARefusingOne) {
  auto [answering, answering_port] = ListenLoopback();
  std::thread closer([fd = answering] {
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn >= 0) ::close(conn);  // no TLS: the handshake fails
  });
  SessionResult handshake = RunAt(answering_port);
  closer.join();
  ::close(answering);

  auto [refusing, refusing_port] = ListenLoopback();
  ::close(refusing);  // nothing listens there now
  SessionResult refused = RunAt(refusing_port);

  EXPECT_EQ(handshake.Stage, "data_tls");
  EXPECT_EQ(refused.Stage, "data_tcp");
  EXPECT_EQ(handshake.Code, "backend_unavailable");
  EXPECT_EQ(refused.Code, handshake.Code);
}

// Failed sessions leave nothing behind in the exit: a relay that answers without TLS,
// 1,000 times in a row, and the heap in use stays where the first ones left it.
TEST_F(ExitSessionRelay, FailedSessionsLeaveTheHeapFlat) {
  auto [listener, port] = ListenLoopback();
  std::thread closer([fd = listener] {
    for (int conn; (conn = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(conn);
  });
  auto failOnce = [&, port = port] { return RunAt(port).Code; };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(failOnce(), "backend_unavailable");  // caches warm up
  const size_t before = ::mallinfo2().uordblks;
  constexpr int kSessions = 1000;
  for (int i = 0; i < kSessions; ++i) ASSERT_EQ(failOnce(), "backend_unavailable");
  const size_t after = ::mallinfo2().uordblks;
  ::shutdown(listener, SHUT_RDWR);
  closer.join();
  ::close(listener);
  // 64 bytes per session would already show: a leak of any record is larger.
  EXPECT_LT(after, before + kSessions * 64) << static_cast<long long>(after) - static_cast<long long>(before) << " bytes";
}

}  // namespace
}  // namespace velora::ternwick::exit
