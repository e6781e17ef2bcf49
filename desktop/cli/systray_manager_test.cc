/*
 * Drives SystrayManager through a fake tray and checks what it draws, how it stops and how the
 * Exit item ends it. Harness ties the manager's callbacks to atomics, so a test sets the
 * connection state and reads back the disconnects and the exit code. Run blocks until Quit, so it
 * is served on another thread: after Start the tray tests wait in WaitReady before they read what
 * was drawn. One mutex guards the fake's recorded state, which the test and the manager's threads
 * share.
 */
#include "desktop/cli/systray_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace velora::cli {
namespace {

using namespace std::chrono_literals;

// Records what the manager draws; Run serves until Quit like a real tray loop.
class FakeTray : public TrayBackend {
 public:
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    // Called without mu_ held: the setters that fill the menu lock it themselves, and the mutex is
    // not recursive.
    on_ready();
    std::unique_lock lock(mu_);
    // Testing the counter rather than a bare wake-up lets a Quit that came before this wait end
    // Run too.
    cv_.wait(lock, [&] { return quit_ > 0; });
    lock.unlock();
    on_exit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quit_;
    cv_.notify_all();
  }
  void SetIcon(TrayIcon icon) override {
    std::lock_guard lock(mu_);
    icon_ = icon;
    ++updates_;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  void AddStatusItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    status_ = title;
    status_tooltip_ = tooltip;
  }
  void SetStatusTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    status_ = title;
  }
  void AddSeparator() override {}
  void AddExitItem(const std::string& title, const std::string&, std::function<void()> on_click) override {
    std::lock_guard lock(mu_);
    exit_title_ = title;
    click_ = std::move(on_click);
    cv_.notify_all();
  }

  // Ready means that AddExitItem has stored its callback. False after 5 seconds without one, so a
  // manager that draws nothing fails the test instead of hanging it.
  bool WaitReady() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return static_cast<bool>(click_); });
  }
  void ClickExit() {
    std::function<void()> click;
    {
      std::lock_guard lock(mu_);
      // The callback is copied under the lock and run outside it, since an exit handler may call
      // Quit, which takes mu_ again.
      click = click_;
    }
    click();
  }
  std::string status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  TrayIcon icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quit_;
  }
  int updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int quit_ = 0;
  int updates_ = 0;
  TrayIcon icon_ = TrayIcon::kNotConnected;
  std::string tooltip_, status_, status_tooltip_, exit_title_;
  std::function<void()> click_;
};

struct Harness {
  std::atomic<bool> connected{false};
  std::atomic<int> disconnects{0};
  // -1 stands for "not exited yet"; the exit test polls until the value is no longer negative.
  std::atomic<int> exit_code{-1};
  // Borrowed: the manager receives the owning pointer, so the tests read the fake before they
  // reset the manager.
  FakeTray* tray = nullptr;
  // Declared last and so destroyed first, while the atomics its callbacks reach through `this`
  // still exist.
  std::unique_ptr<SystrayManager> manager;

  Harness() {
    auto backend = std::make_unique<FakeTray>();
    tray = backend.get();
    TrayClient client{[this] { return connected.load(); }, [this] { disconnects++; }};
    manager = std::make_unique<SystrayManager>(client, GetGlobalLogger(), std::make_shared<Translator>("en"),
                                               std::move(backend), [this](int code) { exit_code = code; });
  }
};

TEST(SystrayManagerTest, ShowsTheConnectedStateAtOnce) {
  Harness h;
  h.connected = true;
  h.manager->Start();
  ASSERT_TRUE(h.tray->WaitReady());
  // Before the first 2-second refresh.
  EXPECT_EQ(h.tray->status(), "Status: Connected");
  EXPECT_EQ(h.tray->tooltip(), "Velora - Connected");
  EXPECT_EQ(h.tray->icon(), TrayIcon::kConnected);
  EXPECT_TRUE(h.manager->isRunning());
  h.manager->Stop();
}

TEST(SystrayManagerTest, StopTwiceQuitsOnceAndFreezesTheIcon) {
  Harness h;
  h.manager->Start();
  ASSERT_TRUE(h.tray->WaitReady());
  EXPECT_EQ(h.tray->status(), "Status: Disconnected");
  EXPECT_EQ(h.tray->tooltip(), "Velora - Disconnected");
  h.manager->Stop();
  h.manager->Stop();
  EXPECT_EQ(h.tray->quits(), 1);
  EXPECT_FALSE(h.manager->isRunning());
  // Taken after Stop, so any later SetIcon call shows up as a difference. The connection flips
  // next to give a refresh that is still running something to draw.
  const int updates = h.tray->updates();
  h.connected = true;
  std::this_thread::sleep_for(2500ms);  // past one refresh period: nothing changes any more
  EXPECT_EQ(h.tray->updates(), updates);
  EXPECT_EQ(h.tray->icon(), TrayIcon::kNotConnected);
  h.manager.reset();  // every tray thread ends
}

TEST(SystrayManagerTest, ExitDisconnectsAndEndsWithStatusZero) {
  Harness h;
  h.connected = true;
  h.manager->Start();
  ASSERT_TRUE(h.tray->WaitReady());
  h.tray->ClickExit();
  // Waits at most 250 * 20 ms = 5 s for the exit callback, and leaves as soon as a code arrives.
  for (int i = 0; i < 250 && h.exit_code.load() < 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.exit_code.load(), 0);
  EXPECT_EQ(h.disconnects.load(), 1);
  EXPECT_EQ(h.tray->quits(), 1);
  EXPECT_FALSE(h.manager->isRunning());
  h.manager.reset();
}

TEST(SystrayManagerTest, WithoutATrayStartShowsNothing) {
  SystrayManager manager(TrayClient{}, GetGlobalLogger(), std::make_shared<Translator>("en"), nullptr);
  manager.Start();
  EXPECT_FALSE(manager.isRunning());
  EXPECT_FALSE(manager.HasTray());
  bool logged = false;
  ::testing::internal::CaptureStdout();
  manager.AnnounceStarted([&] { logged = true; });
  // The second call proves that the line is not repeated; in neither call may the callback run.
  manager.AnnounceStarted([&] { logged = true; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logged);
  EXPECT_EQ(out, std::string(kNoTrayLine) + "\n") << "printed once";
  manager.Stop();
}

}  // namespace
}  // namespace velora::cli
