// The window shell on Win32 and WebView2: one window whose client area is a WebView2
// controller. The page is served from the program itself under a private https origin
// that never reaches the network (every request of it is answered here); calls arrive as
// web messages and run on threads of their own, and their answers are posted back to the
// window's thread. WebView2Loader.dll is loaded from the program's folder when the
// window starts; without it (or without the WebView2 runtime) the start fails with a
// message.
#include "desktop/shell/desktop_shell.h"

#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/cli/console.h"
#include "desktop/foundation/os/window_messages_win.h"
#include "desktop/shell/page_assets.h"
#include "desktop/shell/page_bridge_script.h"
#include "desktop/shell/session_window_win.h"
#include "desktop/shell/shell_core.h"
#include "desktop/shell/system_power.h"
#include "desktop/shell/webview2_activity_win.h"
#include "desktop/shell/webview2_win.h"
#include "desktop/shell/webview_recovery.h"
#include "desktop/foundation/translator.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

namespace wv = webview2;

// A second launch looks the first window up by this class name, so registration and FindWindowW
// must go on using the same constant.
constexpr wchar_t kWindowClass[] = L"VeloraDesktopWindow";
// The "Local\" prefix keeps the mutex within one logon session, so another user's session can run
// an instance of its own.
constexpr wchar_t kInstanceMutex[] = L"Local\\d3db3fe8-1ed2-45db-9a2e-19dd03ac996a";
// The trailing slash matters twice: the prefix checks would otherwise accept a longer host name
// that begins the same way, and serveAsset keeps that slash as the start of the asset path.
constexpr char kPageOrigin[] = "https://corvel.app/";
// Must cover the same origin as kPageOrigin: WebView2 raises the resource event just for addresses
// that match a filter, and the others would go to the network.
constexpr wchar_t kPageFilter[] = L"https://corvel.app/*";
// Sent with each asset that is found. Inline scripts and styles are refused and the page may open
// no connections, so it talks to the program through web messages instead.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr int kMaxCallsInFlight = 64;
constexpr UINT kRunMessage = WM_APP + 1;   // lparam: a heap std::function<void()>
constexpr UINT kShowMessage = WM_APP + 2;  // a second launch asks for the window
constexpr UINT kTrayMessage = WM_APP + 3;
constexpr UINT_PTR kTrayTimer = 1;
// Numbering starts at 1 because the greyed information lines of the menu use id 0, which must
// match no command.
enum TrayCommand : UINT { kTrayShow = 1, kTrayDisconnect, kTrayStopExit, kTrayQuit };

// Takes ownership of a string that WebView2 allocated and frees it. Null gives an empty text, so a
// getter that failed later fails the origin check instead of passing it.
std::string takeCoString(LPWSTR text) {
  if (text == nullptr) return "";
  std::string out = WideToUtf8(text);
  CoTaskMemFree(text);
  return out;
}

bool hasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Releases a COM pointer when it goes.
template <class T>
struct ComRef {
  // Open to callers so that its address can be handed to COM getters as their out parameter; the
  // reference they return is then dropped at the end of the scope.
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
};

// The window, the tray icon and the WebView2 objects belong to the thread that calls Run. Other
// threads hand their work over with post() or a posted window message rather than touching those
// objects themselves.
class Win32DesktopShell final : public DesktopShell {
 public:
  // Members are initialised in declaration order, so core_ receives app and options before they
  // are moved into app_ and options_. Declaring core_ after them would hand it emptied values.
  Win32DesktopShell(std::shared_ptr<GUIApp> app, DesktopShellOptions options)
      : core_(app, options), app_(std::move(app)), options_(std::move(options)) {}
  // After a normal Run the pointers are already null and this does nothing.
  ~Win32DesktopShell() override { releaseWebView(); }

  Error Run();

  void ShowWindow(bool visible) override;
  // Posted, so the call returns at once; WM_CLOSE then hides the window, or destroys it when
  // quitting_ is set.
  void CloseWindow() override {
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
  }
  bool WindowVisible() const override { return window_ && IsWindowVisible(window_); }
  void EvaluateScript(const std::string& script, std::function<void(bool, std::string)> done) override;
  void Snapshot(const std::string&, std::function<void(Error)> done) override {
    done(Error::New("window snapshots are not available on this system"));
  }
  void RequestQuit() override { core_.RequestQuit(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  // Runs `fn` on the window's thread (dropped once the window is gone).
  void post(std::function<void()> fn);
  Result<std::string> runFileDialog(const FileDialogSpec& spec);
  Error startWebView();
  void webViewReady(wv::ICoreWebView2Controller* controller);
  void processFailed(int kind);
  // A failure after the window was made: the window closes and Run returns `err`.
  void failStart(Error err);
  void serveAsset(wv::ICoreWebView2WebResourceRequestedEventArgs* args);
  void handleCall(wv::ICoreWebView2WebMessageReceivedEventArgs* args);
  void deliver(const std::vector<PageResult>& results);
  void sendEvent(const std::string& name, const GUIJson& payload);
  void startupHook();
  void shutdownHook();
  void exitProgram();
  void startTray();
  void refreshTray();
  void showTrayMenu();
  void resize();
  // Releases the web view's COM objects (before COM is uninitialised).
  void releaseWebView();
  void addTrayIcon();

  ShellCore core_;
  const std::shared_ptr<GUIApp> app_;
  DesktopShellOptions options_;
  // Set by WindowProc during WM_NCCREATE, before CreateWindowExW returns, so messages sent during
  // creation already find it.
  HWND window_ = nullptr;
  DWORD windowThread_ = 0;
  HMODULE loader_ = nullptr;
  // This and the two pointers below each own one reference. They are filled in by callbacks some
  // time after startWebView returns and are null again while a view is being replaced, so users
  // test them first.
  wv::ICoreWebView2Environment* environment_ = nullptr;
  wv::ICoreWebView2Controller* controller_ = nullptr;
  wv::ICoreWebView2* webview_ = nullptr;
  std::shared_ptr<WebviewActivityController> webviewActivity_;
  NOTIFYICONDATAW tray_{};
  // True while the notification area holds the icon; refreshTray does nothing without it.
  bool trayShown_ = false;
  UINT taskbarCreated_ = 0;  // Explorer's restart message
  std::shared_ptr<const SessionEndHandlers> sessionEnd_;
  // The first failure reported by a WebView2 callback. Run has long returned from startWebView by
  // then, so it picks this up once the message loop ends.
  Error startError_;
  int recreations_ = 0;  // web views made anew after their browser process exited
  std::function<void()> stopSessionWindow_;
  std::function<void()> stopPower_;
  // Set by exitProgram and not cleared again. From then on WM_CLOSE destroys the window, and
  // ShowWindow and page events are ignored.
  bool quitting_ = false;
  bool shutDown_ = false;
  // Shared with the call threads, which are detached and may count themselves out after the shell
  // is gone.
  const std::shared_ptr<std::atomic<int>> callsInFlight_ = std::make_shared<std::atomic<int>>(0);
  // Only its lifetime counts, not its value: tasks hold a weak pointer to it, which expires when
  // the shell is destroyed, and they check that before using the shell.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

LRESULT CALLBACK Win32DesktopShell::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    // The creation parameter is the `this` passed to CreateWindowExW. It is kept in the window's
    // user data, where later messages find their shell.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<Win32DesktopShell*>(create->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<Win32DesktopShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Windows sends WM_GETMINMAXINFO even before WM_NCCREATE, when no shell is attached yet; such
  // messages get the default handling.
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT Win32DesktopShell::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunMessage: {
      // Takes back the ownership that post() gave away with the message, so the function is freed
      // after it has run.
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
      (*fn)();
      return 0;
    }
    case kShowMessage:
      ShowWindow(true);
      return 0;
    case kTrayMessage:
      // The low word of lparam carries the mouse message that happened on the icon.
      if (LOWORD(lparam) == WM_LBUTTONUP) ShowWindow(true);
      if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) showTrayMenu();
      return 0;
    case WM_TIMER:
      if (wparam == kTrayTimer) refreshTray();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      // The limits apply to the whole window, frame and title bar included, not to the client
      // area.
      info->ptMinTrackSize.x = 860;
      info->ptMinTrackSize.y = 620;
      return 0;
    }
    case WM_SIZE:
      resize();
      return 0;
    case WM_CLOSE:
      // Closing only sends the program to the tray, unless it is quitting.
      if (quitting_) {
        // DestroyWindow sends WM_DESTROY, whose PostQuitMessage ends the loop in Run.
        DestroyWindow(window_);
      } else {
        ShowWindow(false);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION: {
      // The session ends: this window's answer waits for the restore like the hidden
      // window's, so that Windows cannot end the program before the network is back.
      intptr_t result = 0;
      // A message the handlers do not take falls through to the default answer below.
      if (sessionEnd_ && HandleSessionEndMessage(*sessionEnd_, reinterpret_cast<uintptr_t>(window_), message, wparam,
                                                 &result)) {
        return result;
      }
      return DefWindowProcW(window_, message, wparam, lparam);
    }
    default:
      // The number is registered while the program runs, so it cannot be a case label; 0 means
      // there is none to compare with.
      if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        // Explorer (re)started with an empty notification area.
        if (options_.tray) addTrayIcon();
        return 0;
      }
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

// Can be called from any thread and returns without waiting. The function moves to the heap and
// belongs to the message once it is posted; if posting fails it is deleted here without having
// run.
void Win32DesktopShell::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  if (window_ == nullptr || !PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

void Win32DesktopShell::resize() {
  // WM_SIZE arrives while the window is being created, well before there is a controller.
  // webViewReady calls resize again to make up for it.
  if (controller_ == nullptr) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

Error Win32DesktopShell::Run() {
  // A second launch shows the first window and ends. A mutex this process may not open
  // belongs to a running instance too (an elevated one).
  HANDLE instance = CreateMutexW(nullptr, FALSE, kInstanceMutex);
  // Read straight after CreateMutexW, before another system call can replace the value.
  // CreateMutexW also succeeds for an existing mutex, and this code alone tells the two cases
  // apart.
  const DWORD created = GetLastError();
  if ((instance != nullptr && created == ERROR_ALREADY_EXISTS) || (instance == nullptr && created == ERROR_ACCESS_DENIED)) {
    if (HWND first = FindWindowW(kWindowClass, nullptr)) AskFirstInstanceToShow(first, kShowMessage);
    if (instance) CloseHandle(instance);
    // An empty error counts as success, so the second launch ends without a message box.
    return Error();
  }
  // Built before the window, because handle() passes these to HandleSessionEndMessage; the
  // separate session window started in startupHook uses the same ones.
  sessionEnd_ = newGUISessionEndHandlers(app_, options_.networkExit, core_.QuitTask());
  // WebView2 needs a single-threaded apartment with a message loop, and its callbacks arrive
  // through the loop below.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32DesktopShell::WindowProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // This colour fills the client area until the web view paints over it.
  wc.hbrBackground = CreateSolidBrush(RGB(242, 245, 249));
  wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
  const std::wstring title = Utf8ToWide(options_.title);
  // The result is not needed: WindowProc stores the handle in window_ through the `this` given as
  // the last argument.
  CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 1040, 720,
                  nullptr, nullptr, module, this);
  Error err;
  if (window_ == nullptr) {
    err = Errorf("create window: system error %d", static_cast<int64_t>(GetLastError()));
  } else {
    windowThread_ = GetCurrentThreadId();
    // Windows blocks such messages from a process of lower integrity, so without this an ordinary
    // second launch could not bring up an elevated first one.
    AllowMessageFromAnyProcess(window_, kShowMessage);
    taskbarCreated_ = AllowTaskbarCreated(window_);
    // The driver gets the address of controller_, not its value, since the controller does not
    // exist yet and can be replaced later. The last callback tests webviewActivity_ because that
    // is not assigned until New has returned.
    webviewActivity_ = WebviewActivityController::New(NewWebView2ActivityDriver(
        window_, &controller_, [this](std::function<void()> fn) { post(std::move(fn)); },
        [this] { return quitting_ || (webviewActivity_ && webviewActivity_->Stopped()); }));
    ::ShowWindow(window_, SW_SHOW);
    // Success means only that creation has begun; the environment and the controller arrive in
    // callbacks once the loop runs.
    err = startWebView();
  }
  if (!err) {
    startupHook();
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both must end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Runs after a failed start too, and must come before CoUninitialize because it releases the
  // WebView2 objects.
  shutdownHook();
  if (instance) CloseHandle(instance);
  CoUninitialize();
  return err ? err : startError_;
}

// Works as a chain: the loader's function makes the environment, its callback asks for the
// controller, and that callback calls webViewReady. Errors found at once are returned; those in
// the callbacks go to failStart. processFailed calls this again for a new view and then reuses
// loader_.
Error Win32DesktopShell::startWebView() {
  // Only the loader next to the program, never one from the current or search folders.
  if (loader_ == nullptr) loader_ = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  auto create = loader_ == nullptr ? nullptr
                                   : reinterpret_cast<wv::CreateEnvironmentFn>(reinterpret_cast<void*>(
                                         GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) return Error::New(TranslateGlobal("desktop.webview_loader_missing"));
  std::wstring dataFolder;
  PWSTR local = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    dataFolder = std::wstring(local) + L"\\Velora\\WebView";
  }
  // The shell function asks for this even when it fails, and freeing null does nothing.
  CoTaskMemFree(local);
  auto* handler = wv::NewHandler<HRESULT, wv::ICoreWebView2Environment*>(
      wv::kEnvironmentCompletedIID, [this](HRESULT result, wv::ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || environment == nullptr) {
          failStart(Error::New(TranslateGlobal("desktop.webview_environment_failed", static_cast<uint32_t>(result))));
          return S_OK;
        }
        // The callback only borrows its argument. Without a reference of its own the shell would
        // keep a pointer to an object that may be freed once the callback returns.
        environment->AddRef();
        environment_ = environment;
        auto* done = wv::NewHandler<HRESULT, wv::ICoreWebView2Controller*>(
            wv::kControllerCompletedIID, [this](HRESULT r, wv::ICoreWebView2Controller* controller) -> HRESULT {
              if (SUCCEEDED(r) && controller != nullptr) {
                webViewReady(controller);
              } else {
                failStart(Error::New(TranslateGlobal("desktop.webview_controller_failed", static_cast<uint32_t>(r))));
              }
              return S_OK;
            });
        environment->CreateCoreWebView2Controller(window_, done);
        // Drops the reference from NewHandler; WebView2 holds its own for as long as it needs the
        // handler.
        done->Release();
        return S_OK;
      });
  // With a null folder WebView2 picks its default place, next to the program's executable.
  const HRESULT hr = create(nullptr, dataFolder.empty() ? nullptr : dataFolder.c_str(), nullptr, handler);
  handler->Release();
  // The loader answers at once when no runtime is installed.
  if (FAILED(hr)) return Error::New(TranslateGlobal("desktop.webview_runtime_missing", static_cast<uint32_t>(hr)));
  return Error();
}

// Keeps the first error, since later ones are often just its consequences. The posted exitProgram
// destroys the window, the loop ends and Run returns startError_.
void Win32DesktopShell::failStart(Error err) {
  if (!startError_) startError_ = std::move(err);
  // Not from inside WebView2's callback: the window goes on its own turn.
  post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) exitProgram();
  });
}

// Called from a posted task. The kind of failure and the number of views already recreated decide
// between doing nothing, reloading the page and building a new view.
void Win32DesktopShell::processFailed(int kind) {
  const WebViewRecovery recovery = RecoveryForProcessFailure(kind, recreations_);
  app_->emitLog(recovery == WebViewRecovery::kNone ? "warn" : "error", ProcessFailureLogLine(kind, recovery));
  if (recovery == WebViewRecovery::kReload && webview_) webview_->Reload();
  if (recovery == WebViewRecovery::kRecreate) {
    // The view is closed for good with its browser process: a new environment, controller
    // and page take its place.
    ++recreations_;
    if (controller_) controller_->Close();
    // Sets the pointers to null, so answers and events that come up before the new view is ready
    // are dropped. The null webview_ is what tells deliver and sendEvent to do so.
    releaseWebView();
    // Only immediate failures are logged here; one in a later callback reaches failStart and
    // closes the window.
    if (Error err = startWebView()) app_->emitLog("error", Sprintf("Recreating the web view failed: %v", err));
  }
}

// Settings, the bridge script and the event handlers are all put in place before Navigate at the
// end; the first page load would otherwise slip past the ones added later.
void Win32DesktopShell::webViewReady(wv::ICoreWebView2Controller* controller) {
  controller->AddRef();
  controller_ = controller;
  controller_->get_CoreWebView2(&webview_);
  if (webview_ == nullptr) return;
  ComRef<wv::ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(&settings.p)) && settings.p) {
    settings.p->put_AreDevToolsEnabled(FALSE);
    settings.p->put_AreDefaultContextMenusEnabled(FALSE);
    settings.p->put_IsZoomControlEnabled(FALSE);
    settings.p->put_AreHostObjectsAllowed(FALSE);
    settings.p->put_IsStatusBarEnabled(FALSE);
    // handleCall depends on this: with web messages off, the page's calls would not arrive.
    settings.p->put_IsWebMessageEnabled(TRUE);
  }
  resize();
  // Receives the token of each handler in turn. The values are not kept because no handler is
  // removed singly; they go with the view.
  wv::EventRegistrationToken token{};
  // The script runs in each new document before the page's own scripts, so the bridge is there
  // again after a reload.
  webview_->AddScriptToExecuteOnDocumentCreated(Utf8ToWide(PageBridgeScript(core_.bridge()->Methods(), "")).c_str(),
                                                nullptr);
  // Only the program's own page may load; new windows are refused.
  auto* navigation = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs*>(
      wv::kNavigationStartingIID, [](wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        // If the address cannot be read it comes out empty, and the navigation is cancelled.
        if (!hasPrefix(takeCoString(uri), kPageOrigin)) args->put_Cancel(TRUE);
        return S_OK;
      });
  webview_->add_NavigationStarting(navigation, &token);
  navigation->Release();
  auto* windows = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs*>(
      wv::kNewWindowRequestedIID, [](wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Marking the request as handled without supplying a window means that nothing opens.
        args->put_Handled(TRUE);
        return S_OK;
      });
  webview_->add_NewWindowRequested(windows, &token);
  windows->Release();
  auto* resources = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs*>(
      wv::kWebResourceRequestedIID, [this](wv::ICoreWebView2*, wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
        serveAsset(args);
        return S_OK;
      });
  webview_->AddWebResourceRequestedFilter(kPageFilter, wv::kWebResourceContextAll);
  webview_->add_WebResourceRequested(resources, &token);
  resources->Release();
  auto* messages = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs*>(
      wv::kWebMessageReceivedIID, [this](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        handleCall(args);
        return S_OK;
      });
  webview_->add_WebMessageReceived(messages, &token);
  messages->Release();
  auto* loaded = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs*>(
      wv::kNavigationCompletedIID, [this](wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs*) {
        // This also runs after a reload, when the new document has lost what the old one had been
        // told.
        for (const PageEvent& event : core_.PageReadyEvents()) sendEvent(event.first, event.second);
        return S_OK;
      });
  webview_->add_NavigationCompleted(loaded, &token);
  loaded->Release();
  auto* failed = wv::NewHandler<wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs*>(
      wv::kProcessFailedIID, [this](wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) {
        // The -1 stays when the kind cannot be read, and goes to the recovery choice like any
        // other value.
        int kind = -1;
        if (args) args->get_ProcessFailedKind(&kind);
        // Recreating the view from inside its own event would release it under WebView2.
        post([this, kind, alive = std::weak_ptr<bool>(alive_)] {
          if (!alive.expired()) processFailed(kind);
        });
        return S_OK;
      });
  webview_->add_ProcessFailed(failed, &token);
  failed->Release();
  // This request takes the same path as later ones: the navigation handler lets the origin pass
  // and serveAsset supplies the page.
  webview_->Navigate(Utf8ToWide(std::string(kPageOrigin) + "index.html").c_str());
}

void Win32DesktopShell::serveAsset(wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<wv::ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request.p)) || request.p == nullptr) return;
  LPWSTR uri = nullptr;
  request.p->get_Uri(&uri);
  std::string path = takeCoString(uri);
  if (!hasPrefix(path, kPageOrigin)) return;
  // Cuts one character less than the origin's length to keep its slash. The origin has 19
  // characters, so the cut is at 18, and a request for app.js?v=2 becomes "/app.js?v=2" here and
  // "/app.js" after the next line.
  path = path.substr(std::string(kPageOrigin).size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  const PageAsset* asset = FindPageAsset(path);
  ComRef<wv::ICoreWebView2WebResourceResponse> response;
  if (asset == nullptr) {
    // The missing file is answered here as well; without a response WebView2 would carry on with
    // the request itself.
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response.p);
  } else {
    // The stream holds its own copy of the bytes. The response takes its own reference to the
    // stream, so this one is released after the response is made.
    IStream* stream = SHCreateMemStream(asset->data, static_cast<UINT>(asset->size));
    const std::string headers = Sprintf("Content-Type: %s\r\nContent-Security-Policy: %s\r\nX-Content-Type-Options: nosniff",
                                        std::string(PageAssetContentType(asset->name)), kContentSecurityPolicy);
    environment_->CreateWebResourceResponse(stream, 200, L"OK", Utf8ToWide(headers).c_str(), &response.p);
    if (stream) stream->Release();
  }
  if (response.p) args->put_Response(response.p);
}

// Checks the sender, parses the message and hands the call to a thread, so a slow call does not
// hold up the window. The answer comes back through post().
void Win32DesktopShell::handleCall(wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  args->get_Source(&source);
  if (!hasPrefix(takeCoString(source), kPageOrigin)) return;  // only the program's own page calls
  LPWSTR json = nullptr;
  args->get_WebMessageAsJson(&json);
  const std::optional<PageCallMessage> call = ParsePageCallMessage(takeCoString(json));
  // A message that does not parse has no id to answer to, so it is dropped without a reply.
  if (!call) return;
  const uint64_t id = call->id;
  const std::string& method = call->method;
  const std::string& argsText = call->args;
  // fetch_add returns the count before this call: the 64th call sees 63 and runs, the 65th sees
  // 64, takes its count back and is refused.
  if (callsInFlight_->fetch_add(1) >= kMaxCallsInFlight) {
    callsInFlight_->fetch_sub(1);
    deliver({PageResult{id, PageCallResult{false, "too many calls in progress"}}});
    return;
  }
  // The thread is detached, so it takes copies of the id, method and arguments, whose originals
  // end with this function, and keeps its own hold on the counter.
  std::thread([this, alive = std::weak_ptr<bool>(alive_), bridge = core_.bridge(), in_flight = callsInFlight_, id,
               method, argsText] {
    PageCallResult result = bridge->Call(method, argsText);
    // The place is free as soon as the call has ended, even if its answer still waits in the
    // window's queue.
    in_flight->fetch_sub(1);
    if (alive.expired()) return;
    // Push and deliver run on the window's thread, where the web view must be used. The lifetime
    // is checked again there because the task may run much later.
    post([this, alive, id, result = std::move(result)]() mutable {
      if (alive.expired()) return;
      deliver(core_.delivery().Push(PageResult{id, std::move(result)}));
    });
  }).detach();
}

void Win32DesktopShell::deliver(const std::vector<PageResult>& results) {
  if (webview_ == nullptr) return;
  for (const PageResult& r : results) {
    webview_->PostWebMessageAsJson(Utf8ToWide(PageReplyJson(r.id, r.result.ok, r.result.payload)).c_str());
  }
}

void Win32DesktopShell::sendEvent(const std::string& name, const GUIJson& payload) {
  // Events are optional to the page's calls and are dropped when they cannot go out; results take
  // the separate path through deliver.
  if (webview_ == nullptr || quitting_ || !core_.delivery().EventsAllowed()) return;
  webview_->ExecuteScript(Utf8ToWide(PageEventScript(name, payload)).c_str(), nullptr);
}

// WebView2 requires the window's thread for this. Without a view `done` is called before the
// method returns, otherwise later from the completion callback.
void Win32DesktopShell::EvaluateScript(const std::string& script, std::function<void(bool, std::string)> done) {
  if (webview_ == nullptr) {
    done(false, "the window is gone");
    return;
  }
  auto* handler = wv::NewHandler<HRESULT, LPCWSTR>(
      wv::kExecuteScriptCompletedIID, [done = std::move(done)](HRESULT result, LPCWSTR json) {
        // The result is JSON, so a script that returns a string gives it back in quotation marks.
        // A null result becomes an empty text.
        done(SUCCEEDED(result), json ? WideToUtf8(json) : std::string());
        return S_OK;
      });
  webview_->ExecuteScript(Utf8ToWide(script).c_str(), handler);
  handler->Release();
}

// The tray, a second launch and WM_CLOSE all come through here. core_ gets the activity controller
// and two callbacks, one for events and one for results, to send whatever the change calls for.
void Win32DesktopShell::ShowWindow(bool visible) {
  if (window_ == nullptr || quitting_) return;
  core_.SetWindowVisible(
      visible, *webviewActivity_, [this](const PageEvent& event) { sendEvent(event.first, event.second); },
      [this](const std::vector<PageResult>& results) { deliver(results); });
}

// Must not be called on the window's thread: it would wait for a task that only its own message
// loop can run.
Result<std::string> Win32DesktopShell::runFileDialog(const FileDialogSpec& spec) {
  // The common dialog runs on the window's thread; the caller (a page call's thread) waits.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> result = answer->get_future();
  // The promise is held by a shared pointer because std::function needs copyable contents, and so
  // that it still exists if the dialog ends after the wait has been given up.
  post([this, spec, answer] {
    // Windows expects a name, a zero, the patterns joined by semicolons, and two zeros. The name
    // "Config" with *.json and *.conf gives Config, zero, *.json;*.conf, zero, zero.
    std::wstring filter = Utf8ToWide(spec.filterName);
    filter.push_back(L'\0');
    for (size_t i = 0; i < spec.patterns.size(); ++i) {
      if (i) filter.push_back(L';');
      filter += Utf8ToWide(spec.patterns[i]);
    }
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    std::wstring file(32768, L'\0');
    const std::wstring name = Utf8ToWide(spec.defaultName);
    // The buffer carries the suggested name in and the chosen path out. It starts filled with
    // zeros, and at most 32767 of its 32768 characters are copied, so the name stays terminated.
    name.copy(file.data(), std::min(name.size(), file.size() - 1));
    const std::wstring title = Utf8ToWide(spec.title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = window_;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    // OFN_NOCHANGEDIR keeps the dialog from moving the program's current folder to the one the
    // user browsed to.
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | (spec.save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL chosen = spec.save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!chosen) {
      // The dialog returns false both for an error and for cancelling; code 0 means cancelled.
      // That gives an empty path as a success, which callers must treat as no choice.
      const DWORD code = CommDlgExtendedError();
      if (code != 0) {
        answer->set_value(Errorf("file dialog failed: error %d", static_cast<int64_t>(code)));
      } else {
        answer->set_value(std::string());  // cancelled
      }
      return;
    }
    answer->set_value(WideToUtf8(file.c_str()));
  });
  if (result.wait_for(std::chrono::hours(24)) != std::future_status::ready) return Error::New("file dialog did not end");
  return result.get();
}

// Runs on the window's thread before the loop. The file dialogs and the exit handler come first;
// when the instance guard refuses, the tray, the notifications, the emitters and onWindowReady are
// all skipped.
void Win32DesktopShell::startupHook() {
  app_->setFileDialogs(core_.FileDialogs([this](const FileDialogSpec& spec) { return runFileDialog(spec); }));
  core_.quit()->setExitHandler([this, alive = std::weak_ptr<bool>(alive_)] {
    post([this, alive] {
      if (!alive.expired()) exitProgram();
    });
  });
  // Without a guard the start goes on: only ok() is tested, and the false inside the result has no
  // effect.
  Result<bool> guard = options_.acquireInstance ? options_.acquireInstance() : Result<bool>(false);
  if (!guard.ok()) {
    const std::wstring text = Utf8ToWide(guard.error().message());
    // The message box has a thread of its own so that the window keeps handling messages; once it
    // is dismissed, the program exits through the window's thread.
    std::thread([this, text] {
      MessageBoxW(nullptr, text.c_str(), L"Velora", MB_OK | MB_ICONERROR);
      post([this] { exitProgram(); });
    }).detach();
    return;
  }
  if (options_.tray) startTray();
  auto session = startGUIExitSessionNotifications(sessionEnd_);
  if (session.ok()) {
    stopSessionWindow_ = std::move(session).value();
  } else {
    // Not fatal, as the main window handles the session messages too.
    app_->emitLog("warn", Sprintf("Session end window unavailable: %v", session.error()));
  }
  // The callbacks hold the app rather than the shell, so they need neither the window nor its
  // thread.
  auto power = startGUISystemPowerNotifications([app = app_] { app->notifySystemSuspend(); },
                                                [app = app_] { app->notifySystemResume(); },
                                                [app = app_](const std::string& level, const std::string& line) {
                                                  app->emitLog(level, line);
                                                });
  if (!power.ok()) {
    app_->emitLog("warn", Sprintf("System power notifications unavailable: %v", power.error()));
  } else {
    stopPower_ = std::move(power).value();
    app_->emitLog("info", Sprintf("gui_system_power registration=active source=%s pid=%d", "powrprof",
                                  static_cast<int64_t>(GetCurrentProcessId())));
  }
  core_.InstallEmitters([this](std::function<void()> fn) { post(std::move(fn)); },
                        [this](const PageEvent& event) { sendEvent(event.first, event.second); }, alive_);
  if (options_.onWindowReady) options_.onWindowReady(*this);
}

void Win32DesktopShell::startTray() {
  tray_.cbSize = sizeof tray_;
  tray_.hWnd = window_;
  // The window and this number together identify the icon in the later modify and delete calls.
  tray_.uID = 1;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = kTrayMessage;
  tray_.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  if (tray_.hIcon == nullptr) tray_.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  addTrayIcon();
  // Without a taskbar yet the icon comes with "TaskbarCreated"; the timer keeps the
  // tooltip current either way.
  SetTimer(window_, kTrayTimer, 1000, nullptr);
}

void Win32DesktopShell::addTrayIcon() {
  // refreshTray leaves just NIF_TIP set. An icon added again after a taskbar restart would then
  // have no picture and send no mouse messages, so the full set is restored first.
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  // A taskbar that still has the icon (it also announces itself after a display change)
  // refuses the add; the icon is then brought up to date.
  trayShown_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &tray_) != FALSE;
  if (trayShown_) refreshTray();
}

// Called each second by the timer and after each successful add, so state changes reach the
// tooltip without a notification of their own.
void Win32DesktopShell::refreshTray() {
  if (!trayShown_) return;
  const std::string language = core_.language();
  const GUIState state = app_->GetState();
  const guiMenuBarModel model = menuBarModel(language, options_.title, quitting_, state);
  const std::string exit = menuBarExitStateLabel(language, app_->GetNetworkExitSnapshot().state);
  const std::wstring tip =
      Utf8ToWide(options_.title + " — " + model.statusLabel + " · " + core_.Text("Network exit", "网络出口") + ": " + exit);
  // One character less than the buffer is copied, so a long text is cut and the last element keeps
  // its zero from the initialisation. wcsncpy fills the rest with zeros, so nothing of a longer
  // old tip remains.
  wcsncpy(tray_.szTip, tip.c_str(), std::size(tray_.szTip) - 1);
  tray_.uFlags = NIF_TIP;
  Shell_NotifyIconW(NIM_MODIFY, &tray_);
}

// The menu is built anew each time it opens, so labels and greyed items show the state at that
// moment.
void Win32DesktopShell::showTrayMenu() {
  const GUIState state = app_->GetState();
  const guiMenuBarModel model = menuBarModel(core_.language(), options_.title, quitting_, state);
  HMENU menu = CreatePopupMenu();
  const std::wstring status = Utf8ToWide(core_.Text("Connection status", "连接状态") + ": " + model.statusLabel);
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, status.c_str());
  AppendMenuW(menu, MF_STRING, kTrayShow, Utf8ToWide(core_.Text("Show window", "显示窗口")).c_str());
  AppendMenuW(menu, MF_STRING | (state.Status == kGUIDisconnected ? MF_GRAYED : 0), kTrayDisconnect,
              Utf8ToWide(core_.Text("Disconnect", "断开连接")).c_str());
  // Read once, so that the state line and the stop command agree even if the state changes
  // meanwhile.
  const std::string exitState = app_->GetNetworkExitSnapshot().state;
  const std::wstring exitLine = Utf8ToWide(core_.Text("Network exit", "网络出口") + ": " +
                                           menuBarExitStateLabel(core_.language(), exitState));
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, exitLine.c_str());
  AppendMenuW(menu, MF_STRING | (menuBarExitStoppable(exitState) ? 0 : MF_GRAYED), kTrayStopExit,
              Utf8ToWide(core_.Text("Stop network exit", "停止网络出口")).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kTrayQuit, Utf8ToWide(core_.Text("Quit", "退出")).c_str());
  // Gives the chosen command's id directly, so no WM_COMMAND handling is needed. A value that
  // matches none of the commands does nothing.
  const UINT chosen = TrackNotificationMenu(window_, menu);
  DestroyMenu(menu);
  if (chosen == kTrayShow) ShowWindow(true);
  // Runs on its own thread so that disconnecting does not block the window; the captured pointer
  // keeps the app alive until it is done.
  if (chosen == kTrayDisconnect) std::thread([app = app_] { app->Disconnect(); }).detach();
  if (chosen == kTrayStopExit) {
    core_.StopNetworkExitFromTray([this, alive = std::weak_ptr<bool>(alive_)] {
      // Posts the message that a second launch also uses, so the window is shown from its own
      // thread whichever thread calls this.
      if (alive.lock()) PostMessageW(window_, kShowMessage, 0, 0);
    });
  }
  // Goes through core_ rather than straight to exitProgram, which destroys the window at once.
  if (chosen == kTrayQuit) RequestQuit();
}

// Must run on the window's thread, since DestroyWindow works only there; callers therefore post
// it. quitting_ is set first so that messages handled during the destruction do not show the
// window or send events.
void Win32DesktopShell::exitProgram() {
  quitting_ = true;
  if (webviewActivity_) webviewActivity_->Stop();
  if (window_) DestroyWindow(window_);
}

// Stops the sources of new work first, then removes the icon, shuts core_ down and closes the web
// view last. The flag makes a second call do nothing.
void Win32DesktopShell::shutdownHook() {
  if (shutDown_) return;
  shutDown_ = true;
  if (stopPower_) stopPower_();
  if (stopSessionWindow_) stopSessionWindow_();
  if (trayShown_) Shell_NotifyIconW(NIM_DELETE, &tray_);
  trayShown_ = false;
  core_.Shutdown(options_);
  // Close ends the view itself; releasing the pointers alone only gives up this program's
  // references.
  if (controller_) controller_->Close();
  releaseWebView();
}

// Releases the view before its controller and environment. Each pointer is set to null, so the
// method can be called again, as the destructor does.
void Win32DesktopShell::releaseWebView() {
  if (webview_) webview_->Release();
  webview_ = nullptr;
  if (controller_) controller_->Release();
  controller_ = nullptr;
  if (environment_) environment_->Release();
  environment_ = nullptr;
}

}  // namespace

Error RunDesktopShell(const std::shared_ptr<GUIApp>& app, DesktopShellOptions options) {
  Win32DesktopShell shell(app, WithProcessInstanceGuard(std::move(options)));
  Error err = shell.Run();
  if (err) {
    // A program without a console: the reason must be seen, not only written to stderr.
    const std::wstring text = Utf8ToWide(TranslateGlobal("desktop.start_failed", "Velora", err));
    // The box has no owner because the shell's window is gone by the time Run returns.
    MessageBoxW(nullptr, text.c_str(), L"Velora", MB_OK | MB_ICONERROR);
  }
  return err;
}

}  // namespace velora
