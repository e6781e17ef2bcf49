// The hidden session window with real window messages (under Wine it needs a display).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/foundation/os/session_end.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// Runs a real hidden window for each test and records which handlers it calls. The handlers
// capture the fixture, so TearDown stops the window before the fixture goes away.
class SessionEndWindowTest : public ::testing::Test {
 protected:
  // Starts a window with `handlers` recording into events() and finds it.
  void Start(std::shared_ptr<SessionEndHandlers> handlers) {
    // These three replace whatever the test has set; `restore` and `limit` are left as given.
    handlers->querying = [this] { record("querying"); };
    handlers->cancelled = [this] { record("cancelled"); };
    handlers->power = [this](bool suspend) { record(suspend ? "suspend" : "resume"); };
    // Process id and test name keep the window apart from those of other tests and parallel runs,
    // so FindWindowW finds the right one.
    const std::string name = "VeloraSessionEndTest." + std::to_string(GetCurrentProcessId()) + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto stop = StartSessionEndWindow(name, handlers);
    ASSERT_TRUE(stop.ok()) << stop.error().message();
    stop_ = std::move(stop).value();
    window_ = FindWindowW(Utf8ToWide(name).c_str(), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (stop_) {
      stop_();
      stop_();  // a second stop returns at once
    }
    if (window_) {
      EXPECT_FALSE(IsWindow(window_));
    }
  }
  void record(const std::string& event) {
    // Handlers record on the window's thread while the test reads on its own.
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // SendMessageW returns only when the window's thread has answered, so the handlers have finished
  // by then and events() can be checked at once.
  LRESULT send(UINT message, WPARAM wparam, LPARAM lparam = 0) { return SendMessageW(window_, message, wparam, lparam); }

  HWND window_ = nullptr;
  std::function<void()> stop_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(SessionEndWindowTest, EndingSessionAnswersOnlyOnceTheSlowRestoreHasFinished) {
  std::atomic<bool> restored{false};
  auto restore = std::make_shared<BoundedRestore>([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow Quit
    restored.store(true);
  });
  auto handlers = std::make_shared<SessionEndHandlers>();
  // The handler shares ownership of the restore and returns when it has finished or the limit has
  // passed.
  handlers->restore = [restore](std::chrono::milliseconds limit) { restore->Wait(limit); };
  Start(handlers);
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_FALSE(restored.load()) << "the restore starts when the session really ends";
  // The restore takes 300 ms and the default limit is 15 s, so the answer has to come from the
  // restore finishing, not from the limit.
  EXPECT_EQ(send(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
  EXPECT_TRUE(restored.load()) << "the window answered before the restore finished";
  EXPECT_EQ(events(), std::vector<std::string>{"querying"});
}

TEST_F(SessionEndWindowTest, EndingSessionGivesUpAtTheLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> restored{false};
  auto restore = std::make_shared<BoundedRestore>([released, &restored] {
    released.wait();
    restored.store(true);
  });
  auto handlers = std::make_shared<SessionEndHandlers>();
  // The restore is held by the promise, so only this limit can end the wait.
  handlers->limit = std::chrono::milliseconds(100);
  handlers->restore = [restore](std::chrono::milliseconds limit) { restore->Wait(limit); };
  Start(handlers);
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(send(WM_ENDSESSION, TRUE, 0), 0);
  // The window has answered although the restore is still blocked.
  EXPECT_FALSE(restored.load());
  release.set_value();
  // The detached thread still writes to `restored`, a local of this test, so the test must not
  // return before it has finished.
  EXPECT_TRUE(restore->Wait(std::chrono::seconds(60)));
}

TEST_F(SessionEndWindowTest, CancelledEndAndPowerEventsReachTheirHandlers) {
  std::atomic<int> restores{0};
  auto handlers = std::make_shared<SessionEndHandlers>();
  handlers->restore = [&](std::chrono::milliseconds) { restores.fetch_add(1); };
  Start(handlers);
  EXPECT_EQ(send(WM_QUERYENDSESSION, 0, 0), TRUE);
  // A FALSE wparam is the cancelled end: "cancelled" is recorded and the restore is not called.
  EXPECT_EQ(send(WM_ENDSESSION, FALSE, 0), 0);
  struct Power {
    WPARAM event;
    const char* recorded;  // nullptr: nothing
  } const power[] = {
      {PBT_APMSUSPEND, "suspend"},
      {PBT_APMRESUMESUSPEND, "resume"},
      {PBT_APMRESUMEAUTOMATIC, "resume"},
      {PBT_APMPOWERSTATUSCHANGE, nullptr},
      {PBT_POWERSETTINGCHANGE, nullptr},
  };
  std::vector<std::string> want{"querying", "cancelled"};
  for (const Power& p : power) {
    // Events without a record are still answered TRUE, because a power handler is set.
    EXPECT_EQ(send(WM_POWERBROADCAST, p.event, 0), TRUE) << p.event;
    if (p.recorded) want.push_back(p.recorded);
  }
  // The whole list is querying, cancelled, suspend, resume, resume: both resume messages count,
  // and the last two events add nothing.
  EXPECT_EQ(events(), want);
  EXPECT_EQ(restores.load(), 0);
  // Other messages keep their default handling and the window keeps running.
  EXPECT_TRUE(IsWindow(window_));
}

// Calls the message function directly. A zero window is enough, since neither message reaches code
// that uses it.
TEST(SessionEndHandlersTest, AWindowWithoutPowerHandlerLeavesPowerEventsToTheDefault) {
  SessionEndHandlers handlers;
  intptr_t result = -1;
  EXPECT_FALSE(HandleSessionEndMessage(handlers, 0, WM_POWERBROADCAST, PBT_APMSUSPEND, &result));
  EXPECT_FALSE(HandleSessionEndMessage(handlers, 0, WM_SIZE, 0, &result));
  // The starting value -1 shows that an unhandled message leaves the result alone.
  EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace velora
