// The system dialer's name lookup against a name server that never answers, inside a
// network namespace and a private mount namespace made by the test (so the system
// resolver's configuration can point at the namespace's own loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

TEST(SystemDialerTest, NameLookupEndsWithTheDialsDeadlineOrContext) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
  auto ns = testsupport::NetNs::Create("dial");
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  char dir_template[] = "/tmp/velora-dialer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string resolv = std::string(dir_template) + "/resolv.conf";
  // The resolver would wait 5 s for its one attempt.
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";

  Error inside = (*ns)->RunInside([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // The name server: bound, silent.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);

    std::shared_ptr<TunnelDialer> dialer = NewSystemDialer();
    {
      SCOPED_TRACE("cancelled at 300 ms within a 1 s deadline");
      Ctx ctx = Context::WithCancel(Context::Background());
      std::thread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx->Cancel();
      });
      const auto start = Clock::now();
      Result<int> fd = dialer->Dial(ctx, DialNetwork::kTcp, "vpn.silent.test", "443", start + 1s);
      const auto took = Clock::now() - start;
      canceller.join();
      ASSERT_FALSE(fd.ok());
      EXPECT_TRUE(fd.error().Is(kErrCanceled)) << fd.error().message();
      EXPECT_LT(took, 3s);
    }
    {
      SCOPED_TRACE("deadline of 500 ms");
      const auto start = Clock::now();
      Result<int> fd = dialer->Dial(Context::Background(), DialNetwork::kTcp, "vpn.silent.test", "443", start + 500ms);
      const auto took = Clock::now() - start;
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().message(), "lookup vpn.silent.test: i/o timeout");
      EXPECT_TRUE(fd.error().Is(kErrIOTimeout));
      // Still a failure to resolve the name: the client may try its own resolvers.
      EXPECT_TRUE(fd.error().Is(kErrNameNotResolved));
      EXPECT_LT(took, 3s);
    }
    {
      SCOPED_TRACE("an address needs no lookup");
      Result<int> fd = dialer->Dial(Context::Background(), DialNetwork::kUdp, "127.0.0.1", "53", Clock::now() + 1s);
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      ::close(*fd);
    }
    ::close(silent);
  });
  EXPECT_TRUE(inside.ok()) << inside.message();
  std::remove(resolv.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace velora
