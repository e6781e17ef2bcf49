// The check in a namespace with an uplink but no default route.
#include <gtest/gtest.h>

#include "ternwick/exitcheck/network_exit_check.h"
#include "testsupport/netns.h"

namespace velora::ternwick::exitcheck {
namespace {

// The missing route must surface as a failed acquisition, not as a path that later proves invalid.
TEST(NetworkExitCheckNetnsTest, NoDefaultRouteIsUnavailable) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  auto pair = testsupport::VethPair::Create("tw-chk");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  physical::SystemNetworkOptions options;
  const std::string uplink = pair->a_dev;
  // Declares the veth end to be hardware, so that the absent default route is what rules it out.
  options.isHardware = [uplink](const std::string& name) { return name == uplink; };
  NetworkExitInfo info;
  // The probe has to run inside the namespace to see its routes; the record is captured by
  // reference and checked outside.
  ASSERT_FALSE(pair->a->RunInside(
      [&] { info = checkNetworkExit(Context::Background(), physical::Provider(physical::NewSystemNetwork(options))); }));
  EXPECT_FALSE(info.CanStart);
  EXPECT_FALSE(info.PhysicalNetworkAvailable);
  EXPECT_EQ(info.Code, "physical_network_unavailable");
}

}  // namespace
}  // namespace velora::ternwick::exitcheck
