/*
 * Joins two namespaces, sends a ping across, binds a socket to an address that exists inside one
 * of them, then checks that the namespace is gone once the pair leaves its scope. The name is
 * copied out inside that scope because the pair no longer exists when the list is read.
 */
#include "testsupport/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velora::testsupport {
namespace {

TEST(NetNsTest, VethPairPingsAndNamespaceIsRemoved) {
  if (!CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  std::string a_name;
  {
    auto pair = VethPair::Create("vtst");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    a_name = pair->a->name();
    EXPECT_TRUE(pair->a->Exec({"ping", "-c", "1", "-W", "2", pair->b_addr}).ok());
    // A socket opened inside belongs to the namespace: binding the namespace's address works.
    int bound = -1;
    ASSERT_TRUE(pair->a->RunInside([&] {
                  int fd = socket(AF_INET, SOCK_DGRAM, 0);
                  // The port stays zero, so the kernel picks a free one and no port conflict can
                  // fail the bind.
                  sockaddr_in sa{};
                  sa.sin_family = AF_INET;
                  inet_pton(AF_INET, pair->a_addr.c_str(), &sa.sin_addr);
                  bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
                  close(fd);
                }).ok());
    EXPECT_EQ(bound, 0);
  }
  std::string list;
  ASSERT_TRUE(RunCommand({"ip", "netns", "list"}, &list).ok());
  EXPECT_EQ(list.find(a_name), std::string::npos);
}

}  // namespace
}  // namespace velora::testsupport
