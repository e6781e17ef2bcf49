/*
 * Runs the subscription against a fake power library that records the registered context, so the
 * tests can send notifications themselves. They cover the choice of handler, both kinds of failed
 * registration, and a stop that meets a running handler.
 */
#include "desktop/shell/system_power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velora {
namespace {

// Stands in for the system library. Its closures point back to this object and read the codes when
// called, so it must outlive the subscription, whose destructor may still unregister.
struct FakeLibrary {
  uintptr_t handle = 0x1234;
  uint32_t registerCode = 0;
  uint32_t unregisterCode = 0;
  std::atomic<int> unregisters{0};
  GUISystemPowerSubscription* context = nullptr;

  GUISystemPowerAPI api() {
    GUISystemPowerAPI out;
    out.registerFn = [this](GUISystemPowerSubscription* c) {
      context = c;
      return std::make_pair(handle, registerCode);
    };
    out.unregisterFn = [this](uintptr_t h) {
      EXPECT_EQ(h, handle);
      ++unregisters;
      return unregisterCode;
    };
    return out;
  }
};

TEST(GUISystemPower, NotificationTypesSelectTheirHandler) {
  FakeLibrary lib;
  int suspends = 0, resumes = 0;
  auto sub = GUISystemPowerSubscription::New(lib.api(), [&] { ++suspends; }, [&] { ++resumes; });
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  struct Case {
    uint32_t type;
    int suspends, resumes;
  };
  // The counts are running totals: suspend gives 1 and 0, then the two resume types raise the
  // second to 1 and 2. Types 10 and 0 match no handler and leave both as they were.
  for (const Case& c : {Case{kPowerSuspend, 1, 0}, Case{kPowerResumeSuspend, 1, 1}, Case{kPowerResumeAutomatic, 1, 2},
                        Case{10, 1, 2} /* a power-setting change */, Case{0, 1, 2}}) {
    EXPECT_EQ(lib.context->notify(c.type), 0u);
    EXPECT_EQ(suspends, c.suspends) << c.type;
    EXPECT_EQ(resumes, c.resumes) << c.type;
  }
}

TEST(GUISystemPower, FailedRegistrationsLeaveNothingRegistered) {
  FakeLibrary empty;
  empty.handle = 0;
  auto a = GUISystemPowerSubscription::New(empty.api(), [] {}, [] {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "PowerRegisterSuspendResumeNotification returned an empty registration handle");
  // The failed subscription was already destroyed inside New, so this also shows that its
  // destructor did not unregister.
  EXPECT_EQ(empty.unregisters, 0);

  FakeLibrary refused;
  // The handle stays non-zero here, so the return code alone must make the registration fail.
  refused.registerCode = 5;
  auto b = GUISystemPowerSubscription::New(refused.api(), [] {}, [] {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "PowerRegisterSuspendResumeNotification: system error 5");
  EXPECT_EQ(refused.unregisters, 0);
}

TEST(GUISystemPower, StopUnregistersOnceAndWaitsForARunningHandler) {
  FakeLibrary lib;
  lib.unregisterCode = 87;
  // entered reports that the resume handler has begun; release holds it there until the test lets
  // it go.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  int suspends = 0;
  auto sub = GUISystemPowerSubscription::New(
      lib.api(), [&] { ++suspends; },
      [&] {
        entered.set_value();
        released.wait();
      });
  ASSERT_TRUE(sub.ok());
  GUISystemPowerSubscription& s = *sub.value();
  std::thread resume([&] { s.notify(kPowerResumeAutomatic); });
  // Without this wait, stop() could close the handlers before the notification picked one up, and
  // nothing would be running to wait for.
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return s.stop(); });
  // The handler is still held, so the stop must time out here; it can finish only after release is
  // set.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "stop returned while a handler was running";
  release.set_value();
  EXPECT_EQ(stopped.get(), 87u);
  resume.join();

  // Closed: a late notification calls nothing, and stop reports the same code again.
  EXPECT_EQ(s.notify(kPowerSuspend), 0u);
  EXPECT_EQ(suspends, 0);
  EXPECT_EQ(s.stop(), 87u);
  // Two stops, one unregistration: the second only read the stored 87.
  EXPECT_EQ(lib.unregisters, 1);
}

}  // namespace
}  // namespace velora
