// The console window and message boxes of the quick start.
//
// Windows: the console is allocated on first use and shown or hidden; message boxes are
// system dialogs. Linux: the program runs in a terminal, so showing and hiding do
// nothing and a message box prints its title and text to standard error.
#pragma once

#include <string>

namespace velora::cli {

inline constexpr unsigned kMessageBoxError = 16;        // error icon, OK button
inline constexpr unsigned kMessageBoxInformation = 64;  // information icon, OK button

// Allocates a console the first time (`*allocated` marks it), then shows its window.
void ShowConsoleWindow(bool* allocated);
void HideConsoleWindow();
// Returns when the user has closed the box.
void ShowMessageBox(const std::string& title, const std::string& text, unsigned type);

}  // namespace velora::cli
