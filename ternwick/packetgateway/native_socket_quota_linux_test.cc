// The descriptor limit the exit starts with: the soft limit is raised to the hard one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "ternwick/packetgateway/native_socket_quota.h"

namespace velora::packetgateway {
namespace {

TEST(NativeSocketQuotaTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) GTEST_SKIP() << "no finite hard limit to test with";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int64_t now = raiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, std::min<int64_t>(int64_t(saved.rlim_max), int64_t(1) << 20));
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Places are taken up to the limit and given back one by one.
TEST(NativeSocketQuotaTest, AcquireUpToTheLimit) {
  nativeSocketQuota quota(2);
  EXPECT_TRUE(quota.acquire());
  EXPECT_TRUE(quota.acquire());
  EXPECT_FALSE(quota.acquire());
  quota.release();
  EXPECT_TRUE(quota.acquire());
  quota.setLimit(1);
  quota.release();
  EXPECT_FALSE(quota.acquire());
  EXPECT_EQ(quota.held(), 1);
}

}  // namespace
}  // namespace velora::packetgateway
