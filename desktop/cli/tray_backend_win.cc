// The Windows tray: a notification-area icon (Shell_NotifyIconW) owned by a hidden
// top-level window whose message loop runs on the tray thread; a click opens the popup
// menu. The window is top-level (a message-only window misses broadcasts) so that it
// hears "TaskbarCreated" and puts the icon back after Explorer restarts.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "desktop/cli/tray_backend.h"
#include "desktop/cli/tray_icons.h"
#include "desktop/foundation/os/window_messages_win.h"
#include "internal/runtime/utf16.h"

namespace velora::cli {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kExitCommand = 2;
constexpr const wchar_t* kWindowClass = L"CorvelTrayWindow";

class WindowsTray : public TrayBackend {
 public:
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &WindowsTray::WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    RegisterClassW(&window_class);
    // Never shown; WS_EX_TOOLWINDOW keeps it off the taskbar and Alt+Tab.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    if (window == nullptr) {
      on_exit();
      return;
    }
    taskbar_created_ = AllowTaskbarCreated(window);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    connected_icon_ = LoadIconResource(instance, CORVEL_ICON_CONNECTED);
    idle_icon_ = LoadIconResource(instance, CORVEL_ICON_NOT_CONNECTED);
    {
      std::lock_guard lock(mu_);
      window_ = window;
      data_.cbSize = sizeof(data_);
      data_.hWnd = window;
      data_.uID = 1;
      data_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
      data_.uCallbackMessage = kTrayMessage;
      data_.hIcon = idle_icon_;
      AddIconLocked();  // without a taskbar yet, "TaskbarCreated" adds it later
    }
    if (!quit_.load()) {
      on_ready();
      MSG message;
      while (!quit_.load() && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    {
      std::lock_guard lock(mu_);
      if (icon_added_) Shell_NotifyIconW(NIM_DELETE, &data_);
      icon_added_ = false;
      window_ = nullptr;
    }
    DestroyWindow(window);
    on_exit();
  }

  void Quit() override {
    quit_.store(true);
    std::lock_guard lock(mu_);
    if (window_ != nullptr) PostMessageW(window_, kQuitMessage, 0, 0);
  }

  void SetIcon(TrayIcon icon) override {
    std::lock_guard lock(mu_);
    data_.hIcon = icon == TrayIcon::kConnected ? connected_icon_ : idle_icon_;
    UpdateIconLocked();
  }

  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    std::wstring wide = Utf8ToWide(text);
    lstrcpynW(data_.szTip, wide.c_str(), static_cast<int>(sizeof(data_.szTip) / sizeof(data_.szTip[0])));
    UpdateIconLocked();
  }

  void AddStatusItem(const std::string& title, const std::string&) override {
    std::lock_guard lock(mu_);
    status_ = Utf8ToWide(title);
  }

  void SetStatusTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    status_ = Utf8ToWide(title);
  }

  void AddSeparator() override {}

  void AddExitItem(const std::string& title, const std::string&, std::function<void()> on_click) override {
    std::lock_guard lock(mu_);
    exit_title_ = Utf8ToWide(title);
    on_exit_click_ = std::move(on_click);
  }

 private:
  // Adds the icon; false (and a later try) when the taskbar is not there to take it.
  // A taskbar that still has the icon (it also announces itself after a display change)
  // refuses the add; the icon is then brought up to date.
  void AddIconLocked() {
    icon_added_ = window_ != nullptr &&
                  (Shell_NotifyIconW(NIM_ADD, &data_) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &data_) != FALSE);
  }

  void UpdateIconLocked() {
    if (window_ == nullptr) return;
    if (!icon_added_ || Shell_NotifyIconW(NIM_MODIFY, &data_) == FALSE) AddIconLocked();
  }

  static HICON LoadIconResource(HINSTANCE instance, int id) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  }

  // The menu: the disabled status line, a separator and Exit.
  void ShowMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    {
      std::lock_guard lock(mu_);
      AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, status_.c_str());
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, kExitCommand, exit_title_.c_str());
    }
    const UINT chosen = TrackNotificationMenu(window, menu);
    DestroyMenu(menu);
    if (chosen == kExitCommand) {
      std::function<void()> click;
      {
        std::lock_guard lock(mu_);
        click = on_exit_click_;
      }
      if (click) click();
    }
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kTrayMessage && (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP)) {
      self->ShowMenu(window);
      return 0;
    }
    if (message == kQuitMessage) {
      PostQuitMessage(0);
      return 0;
    }
    if (message == WM_CLOSE) return 0;  // the window lives until Quit, whoever asks
    if (self != nullptr && self->taskbar_created_ != 0 && message == self->taskbar_created_) {
      // Explorer (re)started: its notification area is empty.
      std::lock_guard lock(self->mu_);
      self->AddIconLocked();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::atomic<bool> quit_{false};
  std::mutex mu_;
  HWND window_ = nullptr;       // guarded by mu_
  NOTIFYICONDATAW data_{};      // guarded by mu_
  bool icon_added_ = false;     // guarded by mu_
  UINT taskbar_created_ = 0;    // the "TaskbarCreated" message, set before the loop runs
  HICON connected_icon_ = nullptr;
  HICON idle_icon_ = nullptr;
  std::wstring status_;         // guarded by mu_
  std::wstring exit_title_;     // guarded by mu_
  std::function<void()> on_exit_click_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<TrayBackend> NewTrayBackend() { return std::make_unique<WindowsTray>(); }

}  // namespace velora::cli
