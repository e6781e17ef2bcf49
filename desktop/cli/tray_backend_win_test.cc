// The console's tray icon with the real notification area (under Wine: Wine's own, which
// needs a display).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/cli/tray_backend.h"

namespace velora::cli {
namespace {

// Whether the notification area holds the tray's icon (only an existing icon can change).
bool iconPresent(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(WindowsTrayTest, TaskbarCreatedPutsTheLostIconBack) {
  std::unique_ptr<TrayBackend> tray = NewTrayBackend();
  std::promise<void> ready;
  std::thread runner([&] { tray->Run([&] { ready.set_value(); }, [] {}); });
  ready.get_future().wait();
  HWND window = FindWindowW(L"CorvelTrayWindow", nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(iconPresent(window));
  // Explorer restarts: its notification area is empty and it announces its new taskbar.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(iconPresent(window));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconPresent(window));
  // A second announcement while the icon is there keeps it.
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  tray->SetTooltip("still here");
  EXPECT_TRUE(iconPresent(window));
  tray->Quit();
  runner.join();
}

}  // namespace
}  // namespace velora::cli
