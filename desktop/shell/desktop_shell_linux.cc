// The window shell on GTK 3 and WebKitGTK: everything here runs on the GTK main loop
// (the window's thread) except the page's calls, which run on threads of their own and
// post their answers back to the loop.
#include "desktop/shell/desktop_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <unistd.h>

#include "desktop/gui/gui_menu_bar.h"
#include "desktop/gui/gui_quit.h"
#include "desktop/gui/gui_window_activity.h"
#include "desktop/shell/gui_page_bindings.h"
#include "desktop/shell/gui_page_json.h"
#include "desktop/shell/logind_power_linux.h"
#include "desktop/shell/page_assets.h"
#include "desktop/shell/page_bridge_script.h"
#include "desktop/shell/page_delivery.h"
#include "desktop/shell/shell_core.h"
#include "desktop/shell/webview_activity.h"
#include "internal/runtime/format.h"
#include "internal/runtime/os_random.h"

namespace velora {

namespace {

constexpr const char* kScheme = "corvel";
constexpr const char* kPageOrigin = "corvel://app/";
constexpr const char* kMessageHandler = "corvel";
// The page's files are the program's own; nothing else may load, connect or frame it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Page calls running at once; more are refused rather than given a thread each.
constexpr int kMaxCallsInFlight = 64;
// The page numbers its calls from 1; beyond this a number is no longer exact in script.
constexpr double kMaxPageCallId = 9007199254740991.0;

// Runs `fn` on the GTK main loop.
void onMainLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main loop and waits for its answer (from a thread other than it).
template <class T>
T onMainLoopAndWait(std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  onMainLoop([fn = std::move(fn), promise] { promise->set_value(fn()); });
  return answer.get();
}

// Property `name` of a page message when it is a string, else "".
std::string stringProperty(JSCValue* message, const char* name) {
  JSCValue* value = jsc_value_object_get_property(message, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

// The call number of a page message: a whole number from 1 that script holds exactly.
// 32 random hex digits; empty (so that no call is ever accepted) when the system gives
// no random bytes.
std::string newFrameToken() {
  uint8_t random[16];
  if (OsRandomBytes(random, sizeof random)) return "";
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (uint8_t b : random) token += {hex[b >> 4], hex[b & 15]};
  return token;
}

std::optional<uint64_t> callIdProperty(JSCValue* message) {
  JSCValue* value = jsc_value_object_get_property(message, "id");
  const double number = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  g_object_unref(value);
  if (!(number >= 1 && number <= kMaxPageCallId) || number != std::floor(number)) return std::nullopt;
  return static_cast<uint64_t>(number);
}

// The program's own file dialog; an empty path means cancelled.
Result<std::string> runFileDialog(GtkWindow* parent, const FileDialogSpec& spec) {
  return onMainLoopAndWait<Result<std::string>>([parent, spec]() -> Result<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        spec.title.c_str(), parent, spec.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (spec.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!spec.defaultName.empty()) gtk_file_chooser_set_current_name(chooser, spec.defaultName.c_str());
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filterName.c_str());
    for (const char* pattern : spec.patterns) gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        path = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    return path;
  });
}

// Linux web views cannot put a page to sleep; the window still hides and shows.
class GtkActivityDriver : public WebviewActivityDriver {
 public:
  explicit GtkActivityDriver(GtkWidget* window) : window_(window) {}
  Error Hide() override { return Error(); }
  Error Resume() override { return errWebviewSuspensionUnavailable; }
  Error Show() override { return Error(); }
  Error Suspend(std::function<void(bool)>) override { return errWebviewSuspensionUnavailable; }
  void WindowHide() override { gtk_widget_hide(window_); }
  void WindowShow() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  GtkWidget* window_;
};

class GtkDesktopShell final : public DesktopShell {
 public:
  GtkDesktopShell(std::shared_ptr<GUIApp> app, DesktopShellOptions options)
      : core_(app, options), app_(std::move(app)), options_(std::move(options)) {}

  Error Run() {
    const GApplicationFlags flags = sessionBusAvailable() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    gtkApp_ = gtk_application_new(options_.applicationID.c_str(), flags);
    g_signal_connect(gtkApp_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkDesktopShell*>(self)->activate();
                     }),
                     this);
    const int status = g_application_run(G_APPLICATION(gtkApp_), 0, nullptr);
    g_object_unref(gtkApp_);
    gtkApp_ = nullptr;
    if (primary_) shutdownHook();
    if (status != 0) return Error::New(Sprintf("window shell ended with status %d", status));
    return Error();
  }

  // --- DesktopShell -------------------------------------------------------------------
  void ShowWindow(bool visible) override;
  void CloseWindow() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
  bool WindowVisible() const override { return window_ && gtk_widget_get_visible(window_); }
  void EvaluateScript(const std::string& script, std::function<void(bool, std::string)> done) override;
  void Snapshot(const std::string& png_path, std::function<void(Error)> done) override;
  void RequestQuit() override { core_.RequestQuit(); }

 private:
  static bool sessionBusAvailable() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return false;
    }
    g_object_unref(bus);
    return true;
  }

  void activate();
  void buildWindow();
  void startupHook();
  void shutdownHook();
  void pageReady();
  void sendEvent(const std::string& name, const GUIJson& payload);
  void handleCall(JSCValue* message);
  void deliver(const std::vector<PageResult>& results);
  void exitProgram();
  void startTray();
  void refreshTray();
  void startPowerWatch();

  static void serveAsset(WebKitURISchemeRequest* request, gpointer);

  ShellCore core_;
  const std::shared_ptr<GUIApp> app_;
  DesktopShellOptions options_;
  // Work posted to the main loop from other threads runs only while the shell lives.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<WebviewActivityController> webviewActivity_;

  GtkApplication* gtkApp_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget *trayStatus_ = nullptr, *trayShow_ = nullptr, *trayDisconnect_ = nullptr, *trayExit_ = nullptr,
            *trayStopExit_ = nullptr, *trayQuit_ = nullptr;
  guint trayTimer_ = 0;
  std::unique_ptr<LogindPowerWatch> power_;
  bool primary_ = false;  // this process made the window (not a second launch)
  bool quitting_ = false;
  bool shutDown_ = false;
  const std::shared_ptr<std::atomic<int>> callsInFlight_ = std::make_shared<std::atomic<int>>(0);
  // Held by the main frame's bridge script alone: the handler does not name a call's frame.
  const std::string frameToken_ = newFrameToken();
};

void GtkDesktopShell::activate() {
  if (primary_) {
    // A second launch: show the first window.
    ShowWindow(true);
    return;
  }
  primary_ = true;
  buildWindow();
  startupHook();
}

void GtkDesktopShell::serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageAsset* asset = FindPageAsset(path ? path : "");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  const std::string type(PageAssetContentType(asset->name));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // The headers replace the response's own, so they carry the content type as well.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkDesktopShell::buildWindow() {
  window_ = gtk_application_window_new(gtkApp_);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1040, 720);
  GdkGeometry geometry{};
  geometry.min_width = 860;
  geometry.min_height = 620;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkDesktopShell::serveAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Plain messages: answers go back as scripts (PageReplyScript), not as the handler's
  // replies, so no script value outlives the message's own dispatch.
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, "script-message-received::corvel",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                     static_cast<GtkDesktopShell*>(self)->handleCall(webkit_javascript_result_get_js_value(message));
                   }),
                   this);
  const std::string script = PageBridgeScript(core_.bridge()->Methods(), kMessageHandler, frameToken_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  const GdkRGBA background{242 / 255.0, 245 / 255.0, 249 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  // No context menu.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // Only the program's own page may load; links elsewhere and new windows are refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (uri && g_str_has_prefix(uri, kPageOrigin)) {
                         webkit_policy_decision_use(decision);
                         return TRUE;
                       }
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkDesktopShell*>(self)->pageReady();
                   }),
                   this);
  // Closing the window only hides it, unless the program is quitting.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkDesktopShell*>(data);
                     if (self->quitting_) return FALSE;
                     self->ShowWindow(false);
                     return TRUE;
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webviewActivity_ = WebviewActivityController::New(std::make_unique<GtkActivityDriver>(window_));
  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "index.html").c_str());
  gtk_widget_show_all(window_);
}

void GtkDesktopShell::startupHook() {
  GtkWindow* parent = GTK_WINDOW(window_);
  app_->setFileDialogs(core_.FileDialogs([parent](const FileDialogSpec& spec) { return runFileDialog(parent, spec); }));
  core_.quit()->setExitHandler([this, alive = std::weak_ptr<bool>(alive_)] {
    onMainLoop([this, alive] {
      if (!alive.expired()) exitProgram();
    });
  });

  Result<bool> guard = options_.acquireInstance ? options_.acquireInstance() : Result<bool>(false);
  if (!guard.ok()) {
    const std::string text = guard.error().message();
    onMainLoop([this, text] {
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_NONE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), "Velora");
      gtk_dialog_add_button(GTK_DIALOG(dialog), core_.Text("OK", "确定").c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      exitProgram();
    });
  } else {
    if (options_.tray) startTray();
    startPowerWatch();
    core_.InstallEmitters([](std::function<void()> fn) { onMainLoop(std::move(fn)); },
                          [this](const PageEvent& event) { sendEvent(event.first, event.second); }, alive_);
  }
  if (options_.onWindowReady) options_.onWindowReady(*this);
}

void GtkDesktopShell::startTray() {
  indicator_ = app_indicator_new("corveldesk", "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  auto item = [&](const std::string& label, bool enabled, void (*on_activate)(GtkMenuItem*, gpointer)) {
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(widget, enabled);
    if (on_activate) g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    return widget;
  };
  trayStatus_ = item(options_.title, false, nullptr);
  trayShow_ = item("Show window", true, +[](GtkMenuItem*, gpointer self) {
    static_cast<GtkDesktopShell*>(self)->ShowWindow(true);
  });
  trayDisconnect_ = item("Disconnect", true, +[](GtkMenuItem*, gpointer self) {
    std::thread([app = static_cast<GtkDesktopShell*>(self)->app_] { app->Disconnect(); }).detach();
  });
  trayExit_ = item("", false, nullptr);
  trayStopExit_ = item("Stop network exit", true, +[](GtkMenuItem*, gpointer self) {
    auto* shell = static_cast<GtkDesktopShell*>(self);
    shell->core_.StopNetworkExitFromTray([shell, alive = std::weak_ptr<bool>(shell->alive_)] {
      onMainLoop([shell, alive] {
        if (alive.lock()) shell->ShowWindow(true);
      });
    });
  });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  trayQuit_ = item("Quit", true, +[](GtkMenuItem*, gpointer self) {
    static_cast<GtkDesktopShell*>(self)->RequestQuit();
  });
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_title(indicator_, options_.title.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  refreshTray();
  trayTimer_ = g_timeout_add_seconds(1, +[](gpointer self) -> gboolean {
    static_cast<GtkDesktopShell*>(self)->refreshTray();
    return G_SOURCE_CONTINUE;
  }, this);
}

// Once a second: the texts in the page's language, the connection and exit states.
void GtkDesktopShell::refreshTray() {
  const std::string language = core_.language();
  auto t = [&](std::string_view english, std::string_view chinese) { return menuBarText(language, english, chinese); };
  const GUIState state = app_->GetState();
  const NetworkExitSnapshot exit = app_->GetNetworkExitSnapshot();
  const guiMenuBarModel model = menuBarModel(language, options_.title, quitting_, state);
  const std::string exit_label = menuBarExitStateLabel(language, exit.state);
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayStatus_), (t("Connection status", "连接状态") + ": " + model.statusLabel).c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayShow_), t("Show window", "显示窗口").c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayDisconnect_), t("Disconnect", "断开连接").c_str());
  gtk_widget_set_sensitive(trayDisconnect_, state.Status != kGUIDisconnected);
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayExit_), (t("Network exit", "网络出口") + ": " + exit_label).c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayStopExit_), t("Stop network exit", "停止网络出口").c_str());
  gtk_widget_set_sensitive(trayStopExit_, menuBarExitStoppable(exit.state));
  gtk_menu_item_set_label(GTK_MENU_ITEM(trayQuit_), t("Quit", "退出").c_str());
  const bool active = state.Status == kGUIConnected || exit.state == "ready" || exit.state == "in_use";
  app_indicator_set_icon_full(indicator_, active ? "network-vpn" : "network-vpn-disconnected", model.statusLabel.c_str());
  const std::string tooltip = options_.title + " — " + model.statusLabel + " · " + t("Network exit", "网络出口") + ": " + exit_label;
  app_indicator_set_title(indicator_, tooltip.c_str());
}

void GtkDesktopShell::startPowerWatch() {
  LogindPowerHandlers handlers;
  handlers.suspend = [app = app_] { app->notifySystemSuspend(); };
  handlers.resume = [app = app_] { app->notifySystemResume(); };
  // The session is ending: leave as Quit does, restoring the network first.
  handlers.shutdown = [this] {
    app_->emitLog("info", "System shutdown announced; quitting");
    RequestQuit();
  };
  Result<std::unique_ptr<LogindPowerWatch>> watch = WatchLogindPower(std::move(handlers));
  if (!watch.ok()) {
    app_->emitLog("warn", Sprintf("System power notifications unavailable: %v", watch.error()));
    return;
  }
  power_ = std::move(watch).value();
  app_->emitLog("info", Sprintf("gui_system_power registration=active source=%s pid=%d", "logind",
                                static_cast<int64_t>(getpid())));
}

void GtkDesktopShell::shutdownHook() {
  if (shutDown_) return;
  shutDown_ = true;
  power_.reset();
  if (trayTimer_) g_source_remove(trayTimer_);
  trayTimer_ = 0;
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  core_.Shutdown(options_);
}

void GtkDesktopShell::exitProgram() {
  quitting_ = true;
  if (webviewActivity_) webviewActivity_->Stop();
  // The page and window go; nothing may reach them afterwards.
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  if (gtkApp_) g_application_quit(G_APPLICATION(gtkApp_));
}

void GtkDesktopShell::sendEvent(const std::string& name, const GUIJson& payload) {
  if (!view_ || quitting_ || !core_.delivery().EventsAllowed()) return;
  const std::string script = PageEventScript(name, payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkDesktopShell::pageReady() {
  for (const PageEvent& event : core_.PageReadyEvents()) sendEvent(event.first, event.second);
}

void GtkDesktopShell::ShowWindow(bool visible) {
  if (!window_ || quitting_) return;
  core_.SetWindowVisible(
      visible, *webviewActivity_, [this](const PageEvent& event) { sendEvent(event.first, event.second); },
      [this](const std::vector<PageResult>& results) { deliver(results); });
}

// A call is {id, method, args}; anything else is not the bridge's and is ignored.
void GtkDesktopShell::handleCall(JSCValue* message) {
  if (!jsc_value_is_object(message)) return;
  // Only the main frame of the program's own page may call.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!PageCallFromOwnPage(uri ? uri : "", kPageOrigin, stringProperty(message, "token"), frameToken_)) return;
  const std::optional<uint64_t> id = callIdProperty(message);
  if (!id) return;
  const std::string method = stringProperty(message, "method");
  const std::string args = stringProperty(message, "args");
  if (callsInFlight_->fetch_add(1) >= kMaxCallsInFlight) {
    callsInFlight_->fetch_sub(1);
    deliver({PageResult{*id, PageCallResult{false, "too many calls in progress"}}});
    return;
  }
  std::thread([this, alive = std::weak_ptr<bool>(alive_), bridge = core_.bridge(), in_flight = callsInFlight_, id = *id,
               method, args] {
    PageCallResult result = bridge->Call(method, args);
    in_flight->fetch_sub(1);
    onMainLoop([this, alive, id, result = std::move(result)]() mutable {
      if (alive.expired()) return;
      deliver(core_.delivery().Push(PageResult{id, std::move(result)}));
    });
  }).detach();
}

void GtkDesktopShell::deliver(const std::vector<PageResult>& results) {
  if (!view_ || quitting_) return;
  for (const PageResult& r : results) {
    const std::string script = PageReplyScript(r.id, r.result.ok, r.result.payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkDesktopShell::EvaluateScript(const std::string& script, std::function<void(bool, std::string)> done) {
  if (!view_) {
    done(false, "the window is gone");
    return;
  }
  auto* heap = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> callback(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          (*callback)(false, err ? err->message : "evaluation failed");
          g_clear_error(&err);
          return;
        }
        gchar* text = jsc_value_to_string(value);
        (*callback)(true, text ? text : "");
        g_free(text);
        g_object_unref(value);
      },
      heap);
}

void GtkDesktopShell::Snapshot(const std::string& png_path, std::function<void(Error)> done) {
  if (!view_) {
    done(Error::New("the window is gone"));
    return;
  }
  struct Request {
    std::string path;
    std::function<void(Error)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!surface) {
          request->done(Error::New(err ? err->message : "snapshot failed"));
          g_clear_error(&err);
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, request->path.c_str());
        cairo_surface_destroy(surface);
        request->done(status == CAIRO_STATUS_SUCCESS ? Error()
                                                     : Error::New(cairo_status_to_string(status)));
      },
      new Request{png_path, std::move(done)});
}

}  // namespace

Error RunDesktopShell(const std::shared_ptr<GUIApp>& app, DesktopShellOptions options) {
  GtkDesktopShell shell(app, WithProcessInstanceGuard(std::move(options)));
  return shell.Run();
}

}  // namespace velora
