// The window shell of the desktop program: one window holding the page (served from the
// program itself) with the page contract bound, the program's start-up, close, show and
// hide, second-launch, quit and shut-down hooks, the file dialogs and the tray.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/gui/gui_app.h"
#include "internal/runtime/result.h"

namespace velora {

// Operations the program (and the shell's test driver) asks of a running shell; every
// one is called on the window's thread.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual void ShowWindow(bool visible) = 0;
  // As if the user closed the window.
  virtual void CloseWindow() = 0;
  virtual bool WindowVisible() const = 0;
  // Runs `script` in the page; `done` gets the result as text (or the error's text).
  virtual void EvaluateScript(const std::string& script, std::function<void(bool ok, std::string text)> done) = 0;
  // Writes the visible page as a PNG file.
  virtual void Snapshot(const std::string& png_path, std::function<void(Error)> done) = 0;
  // Starts Quit as the tray does (on a thread of its own).
  virtual void RequestQuit() = 0;
};

struct DesktopShellOptions {
  std::string title = "Velora";
  // Names the program on the session bus: a second launch with the same id shows the
  // first window and ends.
  std::string applicationID = "app.velora.corveldesk";
  // Takes the single-instance guard; answers whether a stale lock of an earlier run was
  // replaced. Default: the process-wide guard.
  std::function<Result<bool>()> acquireInstance;
  std::function<void()> cleanupInstance;
  std::shared_ptr<NetworkExitHost> networkExit;  // the controller's host, if any
  bool tray = true;
  // Called on the window's thread once the window exists (the test driver hooks in here).
  std::function<void(DesktopShell&)> onWindowReady;
};

// Runs the shell until the window is gone; returns its error. A second launch returns
// success at once after asking the first instance to show its window.
Error RunDesktopShell(const std::shared_ptr<GUIApp>& app, DesktopShellOptions options);

}  // namespace velora
