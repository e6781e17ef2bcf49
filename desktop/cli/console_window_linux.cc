/*
 * Stubs the window calls and sends message boxes to standard error.
 */
#include <iostream>

#include "desktop/cli/console_window.h"

namespace velora::cli {

// Leaves the caller's flag unchanged.
void ShowConsoleWindow(bool*) {}
void HideConsoleWindow() {}

void ShowMessageBox(const std::string& title, const std::string& text, unsigned) {
  std::cerr << title << ": " << text << std::endl;
}

}  // namespace velora::cli
