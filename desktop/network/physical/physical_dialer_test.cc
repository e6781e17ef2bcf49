// The physical dialer against loopback peers, on both platforms: a pinned dial passes
// every socket (the lookup's and the connection's) through the socket control, looks the
// name up with the program's own resolver at the given name server and binds the source.
// The real adapters are the namespace tests' part (physical_netns_test.cc).
#include "desktop/network/physical/physical_dialer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "testsupport/loopback_name_server.h"
#include "testsupport/loopback_socket.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackNameServer;

// Records what the control saw ("tcp4 127.0.0.1:443"); refuses every socket when
// `refusal` is set.
struct RecordingControl {
  std::mutex mu;
  std::vector<std::string> seen;
  Error refusal;

  physicalSocketControl Hook() {
    return [this](std::string_view network, std::string_view address, uintptr_t raw) {
      std::lock_guard<std::mutex> lock(mu);
      if (raw == 0) seen.push_back("no socket");
      seen.push_back(std::string(network) + " " + std::string(address));
      return refusal;
    };
  }
};

TEST(PhysicalDialerLoopbackTest, PinnedDialsGoThroughTheControlAndTheOwnResolver) {
  testsupport::LoopbackSocket service = testsupport::LoopbackSocket::Listen();
  ASSERT_TRUE(service.valid());
  LoopbackNameServer answering(LoopbackNameServer::Mode::kAnswer);
  LoopbackNameServer refusing(LoopbackNameServer::Mode::kNoSuchName);
  const std::string port = std::to_string(service.port());
  const std::string service_address = "127.0.0.1:" + port;

  struct Case {
    const char* name;
    std::string host;
    std::string resolver;
    bool refuse;
    std::vector<std::string> seen;  // by the control, in order
    std::string error;              // "" when the dial succeeds
  };
  const Case cases[] = {
      {"a name through the resolver", "vpn.test", answering.address(), false,
       // Each lookup (A, then AAAA) on its own pinned UDP socket, then the connection.
       {"udp4 " + answering.address(), "udp4 " + answering.address(), "tcp4 " + service_address}, ""},
      {"an unknown name", "vpn.test", refusing.address(), false,
       {"udp4 " + refusing.address(), "udp4 " + refusing.address()}, "lookup vpn.test: "},
      {"an address needs no lookup", "127.0.0.1", refusing.address(), false, {"tcp4 " + service_address}, ""},
      {"a refused socket", "127.0.0.1", answering.address(), true, {"tcp4 " + service_address},
       "adapter went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingControl control;
    if (c.refuse) control.refusal = Error::New("adapter went away");
    PhysicalDialerSettings settings;
    settings.control = control.Hook();
    settings.source = "127.0.0.1";
    settings.resolvers = {c.resolver};
    PhysicalDialer dialer(settings);
    ASSERT_TRUE(dialer.pinned());
    Result<int> fd = dialer.Dial(Context::Background(), DialNetwork::kTcp, c.host, port, Clock::now() + 20s);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      const int accepted = testsupport::AcceptConnection(service.fd());
      EXPECT_GE(accepted, 0);
      testsupport::CloseConnection(accepted);
      CloseSocket(*fd);
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_NE(fd.error().message().find(c.error), std::string::npos) << fd.error().message();
      EXPECT_EQ(fd.error().Is(kErrNameNotResolved), c.host == "vpn.test") << fd.error().message();
    }
    std::lock_guard<std::mutex> lock(control.mu);
    EXPECT_EQ(control.seen, c.seen);
  }
}

TEST(PhysicalDialerLoopbackTest, UnpinnedLookupsAskTheSystem) {
  PhysicalDialer dialer(PhysicalDialerSettings{});
  EXPECT_FALSE(dialer.pinned());
  Result<std::vector<std::string>> found = dialer.Resolve(Context::Background(), "localhost", Clock::now() + 20s);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_FALSE(found->empty());
  for (const std::string& address : *found) EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;

  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  Result<std::vector<std::string>> stopped = SystemLookup(cancelled, "localhost", Clock::now() + 20s);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(kErrCanceled)) << stopped.error().message();
}

}  // namespace
}  // namespace velora
