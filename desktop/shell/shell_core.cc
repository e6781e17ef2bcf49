/*
 * Joins the controller to the page. The constructor builds window activity, the quit steps and the
 * page binding; InstallEmitters then routes live events to the window's thread, and
 * SetWindowVisible keeps the queue in delivery_ in step with each show or hide. Shutdown clears
 * the emitters before it stops the controller. QuitTask and the tray's stop capture shared
 * pointers instead of this object, because their threads are detached.
 */
#include "desktop/shell/shell_core.h"

#include <cstdio>
#include <thread>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/shell/gui_page_bindings.h"
#include "desktop/shell/gui_page_controller.h"
#include "desktop/shell/gui_page_json.h"
#include "internal/runtime/format.h"

namespace velora {

// The log closure copies app_, which is declared before delivery_ and is therefore already set
// when the closure is built.
ShellCore::ShellCore(std::shared_ptr<GUIApp> app, const DesktopShellOptions& options)
    : app_(std::move(app)),
      delivery_([app = app_](const std::string& level, const std::string& line) { app->emitLog(level, line); }) {
  activity_ = std::make_shared<GUIWindowActivity>(
      [app = app_](const std::string& level, const std::string& line) { app->emitLog(level, line); },
      [] { return false; });
  GUIQuitSteps steps;
  // Without a network exit host the step stays empty.
  if (options.networkExit) {
    steps.stopNetworkExit = [host = options.networkExit](const Ctx& ctx) { return host->shutdown(ctx, true); };
  }
  steps.cleanup = [app = app_] { return app->prepareQuit(); };
  steps.shutdown = [app = app_] { return app->shutdown(); };
  quit_ = GUIQuit::New(std::move(steps));
  // Comes last because it passes activity_ and quit_ on; before the assignments above they would
  // still be null.
  BindGUIPage(*bridge_, NewGUIAppPageController(app_, activity_, quit_, menuLanguage_));
}

std::string ShellCore::Text(std::string_view english, std::string_view chinese) const {
  return menuBarText(language(), english, chinese);
}

GUIFileDialogs ShellCore::FileDialogs(std::function<Result<std::string>(const FileDialogSpec&)> run) const {
  // Titles are chosen when a dialog opens, so they follow the page's latest language.
  auto language = menuLanguage_;
  // Captures the shared language object and not this, so the dialog closures do not depend on the
  // ShellCore staying alive.
  auto text = [language](std::string_view english, std::string_view chinese) {
    return menuBarText(language->language(), english, chinese);
  };
  GUIFileDialogs dialogs;
  dialogs.OpenConfig = [run, text] {
    // The values follow the field order of FileDialogSpec: save, title, default name, filter name,
    // patterns. The patterns are raw pointers, so they need strings that live as long as the spec,
    // such as these literals.
    return run({false, text("Import invitation or profile", "导入邀请或配置"), "", "JSON / YAML",
                {"*.json", "*.yaml", "*.yml"}});
  };
  dialogs.SaveConfig = [run, text](const std::string& name) {
    return run({true, text("Export configuration without passwords", "导出不含密码的配置"), name, "JSON", {"*.json"}});
  };
  dialogs.SaveLogs = [run, text] {
    return run({true, text("Export logs", "导出日志"), "corvel.log", text("Log files", "日志文件"), {"*.log"}});
  };
  dialogs.SaveExitDiagnostics = [run, text] {
    return run({true, text("Export redacted network exit diagnostics", "导出网络出口脱敏诊断"),
                "network-exit-diagnostics.json", "JSON", {"*.json"}});
  };
  return dialogs;
}

std::vector<PageEvent> ShellCore::CurrentStateEvents() {
  // The names match those in InstallEmitters, so the page handles a replayed state like a live
  // one.
  return {{"vpn:state", GUIStateToJSON(app_->GetState())},
          {"network-exit:state", NetworkExitSnapshotToJSON(app_->GetNetworkExitSnapshot())}};
}

std::vector<PageEvent> ShellCore::PageReadyEvents() {
  const GUIWindowActivityState state = activity_->GetWindowActivityState();
  std::vector<PageEvent> events{{"gui:visibility", GUIWindowActivityStateToJSON(state)}};
  // A hidden page learns only its visibility here; SetWindowVisible sends the states once the
  // window is shown.
  if (state.Visible) {
    for (PageEvent& event : CurrentStateEvents()) events.push_back(std::move(event));
  }
  return events;
}

void ShellCore::SetWindowVisible(bool visible, WebviewActivityController& activity,
                                 const std::function<void(const PageEvent&)>& send,
                                 const std::function<void(const std::vector<PageResult>&)>& deliver) {
  auto [request, state] = activity_->beginWindowActivity(visible);
  if (!visible) {
    // The page is told before the switch below, since EventsAllowed() answers false after it.
    send({"gui:visibility", GUIWindowActivityStateToJSON(state)});
    delivery_.SetVisible(false);  // events stop and results wait from here on
  }
  // The callback uses this object through a plain pointer, so the ShellCore must still exist when
  // the web view reports its status. The request number ties that report to the show or hide that
  // began it.
  activity.SetVisible(visible, [this, request = request, visible, send, deliver](const std::string& status) {
    activity_->traceNativeWindowActivity(request, status);
    auto [done, accepted] = activity_->completeWindowActivity(request, visible, status);
    // Only an accepted show goes on. Waiting results go first, then the visibility, then the
    // current states, which replace what the page missed while events were dropped.
    if (accepted && visible) {
      deliver(delivery_.SetVisible(true));
      send({"gui:visibility", GUIWindowActivityStateToJSON(done)});
      for (const PageEvent& event : CurrentStateEvents()) send(event);
    }
  });
  // Results do not wait for the web view's report. Whichever SetVisible(true) comes first gets the
  // batch, say results 2, 3 and 4; the other gets an empty one, so nothing is delivered twice.
  if (visible) deliver(delivery_.SetVisible(true));
}

void ShellCore::InstallEmitters(const std::function<void(std::function<void()>)>& post,
                                const std::function<void(const PageEvent&)>& send, std::weak_ptr<bool> alive) {
  auto forward = [post, send, alive](PageEvent event) {
    post([send, alive, event = std::move(event)] {
      // Checked when the posted task runs, not when it is posted, because the window may go away
      // in between.
      if (!alive.expired()) send(event);
    });
  };
  // The JSON is built on the emitting thread, so the posted event is a snapshot that later state
  // changes do not touch.
  app_->setStateEmitter([forward](const GUIState& state) { forward({"vpn:state", GUIStateToJSON(state)}); });
  app_->setLogEmitter([forward](const GUILogEntry& entry) { forward({"vpn:log", GUILogEntryToJSON(entry)}); });
  app_->setNetworkExitEmitter([forward](const NetworkExitSnapshot& snapshot) {
    forward({"network-exit:state", NetworkExitSnapshotToJSON(snapshot)});
  });
  // Only now, with the emitters in place and the single-instance guard held.
  app_->startNetworkExitLifecycle();
}

void ShellCore::Shutdown(const DesktopShellOptions& options) {
  app_->setStateEmitter(nullptr);
  app_->setLogEmitter(nullptr);
  app_->setNetworkExitEmitter(nullptr);
  // The log emitter is already gone, so a failure is written to stderr. It does not stop the next
  // step: the instance guard is released either way, and only after the controller's shutdown has
  // returned.
  if (Error err = app_->shutdown()) std::fprintf(stderr, "SSTP GUI shutdown failed: %s\n", err.message().c_str());
  if (options.cleanupInstance) options.cleanupInstance();
}

std::function<void()> ShellCore::QuitTask() const {
  return [quit = quit_, app = app_] {
    if (Error err = quit->Quit()) app->emitLog("error", Sprintf("Quit failed: %v", err));
  };
}

void ShellCore::RequestQuit() { std::thread(QuitTask()).detach(); }

void ShellCore::StopNetworkExitFromTray(std::function<void()> showWindow) {
  // StopNetworkExit runs off the window's thread so that the tray stays responsive. On success
  // nothing more happens here.
  std::thread([app = app_, showWindow = std::move(showWindow)] {
    if (Error err = app->StopNetworkExit()) {
      app->emitLog("error", Sprintf("Stopping the network exit failed: %v", err));
      showWindow();
    }
  }).detach();
}

DesktopShellOptions WithProcessInstanceGuard(DesktopShellOptions options) {
  // The two functions are filled in separately, so one that the caller supplied is kept even when
  // the other is missing.
  if (!options.acquireInstance) {
    options.acquireInstance = [] { return processSingleInstance().acquireSingleInstance(); };
  }
  if (!options.cleanupInstance) options.cleanupInstance = [] { processSingleInstance().cleanupLockFile(); };
  return options;
}

}  // namespace velora
