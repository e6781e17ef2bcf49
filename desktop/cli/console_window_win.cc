/*
 * Drives the console through Win32, keeping its only state in the caller's flag.
 */
#include <windows.h>

#include "desktop/cli/console_window.h"
#include "internal/runtime/utf16.h"

namespace velora::cli {

void ShowConsoleWindow(bool* allocated) {
  if (!*allocated) {
    // Fails if the process already has a console, which is then shown.
    AllocConsole();
    *allocated = true;
  }
  if (HWND window = GetConsoleWindow()) ShowWindow(window, SW_SHOW);
}

void HideConsoleWindow() {
  if (HWND window = GetConsoleWindow()) ShowWindow(window, SW_HIDE);
}

void ShowMessageBox(const std::string& title, const std::string& text, unsigned type) {
  std::wstring wide_title = Utf8ToWide(title);
  std::wstring wide_text = Utf8ToWide(text);
  // With no owner, the box disables no other window.
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), type);
}

}  // namespace velora::cli
