// What both window shells share: the controller's page binding, Quit, window activity,
// result delivery while hidden, the native texts of the dialogs and the events the page
// gets when it loads or the window comes back. The platform file owns the window, the
// web view and the main loop, and calls in here on its window thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_menu_bar.h"
#include "desktop/gui/gui_quit.h"
#include "desktop/gui/gui_window_activity.h"
#include "desktop/shell/desktop_shell.h"
#include "desktop/shell/page_bridge.h"
#include "desktop/shell/page_delivery.h"
#include "desktop/shell/webview_activity.h"

namespace velora {

// One of the program's file dialogs, in the page's language of native texts.
struct FileDialogSpec {
  bool save = false;
  std::string title;
  std::string defaultName;
  std::string filterName;
  std::vector<const char*> patterns;
};

// An event for the page: its name and JSON payload.
using PageEvent = std::pair<std::string, GUIJson>;

class ShellCore {
 public:
  ShellCore(std::shared_ptr<GUIApp> app, const DesktopShellOptions& options);

  const std::shared_ptr<GUIApp>& app() const { return app_; }
  const std::shared_ptr<GUIQuit>& quit() const { return quit_; }
  const std::shared_ptr<PageBridge>& bridge() const { return bridge_; }
  GUIWindowActivity& activity() { return *activity_; }
  PageDelivery& delivery() { return delivery_; }
  // The page's language of native texts ("" until the page sets one).
  std::string language() const { return menuLanguage_->language(); }

  // A native text pair in the page's language (English until the page sets one).
  std::string Text(std::string_view english, std::string_view chinese) const;
  // The dialogs of the program; `run` shows one on the window's thread and answers the
  // chosen path (empty: cancelled).
  GUIFileDialogs FileDialogs(std::function<Result<std::string>(const FileDialogSpec&)> run) const;

  // The events of a page that has just loaded.
  std::vector<PageEvent> PageReadyEvents();
  // The state events sent when the window comes back.
  std::vector<PageEvent> CurrentStateEvents();

  // Starts a show or hide of the window with its web view through `activity`; `send`
  // delivers events and `deliver` the results that waited while hidden. All three are
  // used on the window's thread only.
  void SetWindowVisible(bool visible, WebviewActivityController& activity,
                        const std::function<void(const PageEvent&)>& send,
                        const std::function<void(const std::vector<PageResult>&)>& deliver);

  // Installs the controller's state and log emitters: each event is handed to the
  // window's thread with `post` and sent there with `send`, while `alive` lives.
  void InstallEmitters(const std::function<void(std::function<void()>)>& post,
                       const std::function<void(const PageEvent&)>& send, std::weak_ptr<bool> alive);

  // The end of the shell's life: the emitters go, the controller shuts down and the
  // single-instance guard is released.
  void Shutdown(const DesktopShellOptions& options);

  // Runs Quit to its end and logs a failure; it holds what it needs, so it may outlive
  // this object.
  std::function<void()> QuitTask() const;
  // Quit as the tray starts it, on a thread of its own.
  void RequestQuit();
  // The tray's "Stop network exit", on a thread of its own; a failure shows the window
  // (`showWindow` is called on that thread and hands the work to the window's thread).
  void StopNetworkExitFromTray(std::function<void()> showWindow);

 private:
  const std::shared_ptr<GUIApp> app_;
  std::shared_ptr<GUIWindowActivity> activity_;
  std::shared_ptr<GUIQuit> quit_;
  const std::shared_ptr<GUIMenuBarLanguage> menuLanguage_ = std::make_shared<GUIMenuBarLanguage>();
  const std::shared_ptr<PageBridge> bridge_ = std::make_shared<PageBridge>();
  PageDelivery delivery_;
};

// `options` with the process-wide single-instance guard where the caller named none.
DesktopShellOptions WithProcessInstanceGuard(DesktopShellOptions options);

}  // namespace velora
