// The programs' shared window steps with real windows (under Wine they need a display).
#include "desktop/foundation/os/window_messages_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace velora {
namespace {

// Lies in the WM_APP range, which is left to applications, so it cannot be mistaken for a system
// message.
constexpr UINT kShowMessage = WM_APP + 7;

// Plays the first instance: it answers the show request by bringing itself forward.
LRESULT CALLBACK FirstWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kShowMessage) {
    BringWindowForward(window);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Serves this thread's messages until `done` or a minute has passed.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Sleeps until a message arrives but at most 20 ms, so `done` is polled again even when the
    // queue stays empty.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return done();
}

class FirstWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FirstWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VeloraFirstWindowTest";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"first", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                              wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // The window goes first, since a class cannot be unregistered while a window of it exists. The
    // handle is null when SetUp failed to create it.
    if (window_) DestroyWindow(window_);
    UnregisterClassW(L"VeloraFirstWindowTest", GetModuleHandleW(nullptr));
  }
  HWND window_ = nullptr;
};

TEST_F(FirstWindowTest, ASecondLaunchRestoresAMinimisedOrHiddenFirstWindow) {
  struct Case {
    const char* name;
    int state;
  } const cases[] = {{"minimised", SW_MINIMIZE}, {"hidden to the tray", SW_HIDE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShowWindow(window_, SW_SHOW);
    ShowWindow(window_, c.state);
    // Waits until the window has really left the screen; otherwise the check after the request
    // could pass on its earlier visible state.
    ASSERT_TRUE(pumpUntil([&] { return c.state == SW_HIDE ? !IsWindowVisible(window_) : IsIconic(window_) != FALSE; }));
    // The request is only posted, so nothing happens until pumpUntil dispatches it on this same
    // thread.
    AskFirstInstanceToShow(window_, kShowMessage);
    EXPECT_TRUE(pumpUntil([&] { return IsWindowVisible(window_) && !IsIconic(window_); }));
  }
}

TEST_F(FirstWindowTest, TaskbarCreatedIsTheRegisteredMessage) {
  const UINT message = AllowTaskbarCreated(window_);
  EXPECT_NE(message, 0u);
  // Registering the same text again yields the same number.
  EXPECT_EQ(message, RegisterWindowMessageW(L"TaskbarCreated"));
}

}  // namespace
}  // namespace velora
