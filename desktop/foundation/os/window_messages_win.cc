#include "desktop/foundation/os/window_messages_win.h"

namespace velora {

UINT AllowTaskbarCreated(HWND window) {
  const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  if (message != 0) AllowMessageFromAnyProcess(window, message);
  return message;
}

void AllowMessageFromAnyProcess(HWND window, UINT message) {
  ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
}

UINT TrackNotificationMenu(HWND window, HMENU menu) {
  POINT cursor;
  GetCursorPos(&cursor);
  // The menu closes on a click elsewhere only when its window is in the foreground, and
  // only when a message follows it (the documented rule for notification icons).
  SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  return chosen;
}

void BringWindowForward(HWND window) {
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
}

void AskFirstInstanceToShow(HWND window, UINT message) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Only the foreground process may pass its right on, and it is this one when the user
  // has just started it.
  if (process != 0) AllowSetForegroundWindow(process);
  PostMessageW(window, message, 0, 0);
}

}  // namespace velora
