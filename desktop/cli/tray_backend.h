// The notification-area icon the console tray draws through: one icon with a tooltip and
// a menu of a disabled status item, a separator and an Exit item.
//
// Run blocks on the tray thread: it creates the icon, calls `on_ready`, serves the icon
// until Quit, then removes it and calls `on_exit`. The setters may be called from any
// thread once `on_ready` has run; Quit from any thread, also before Run.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velora::cli {

enum class TrayIcon { kConnected, kNotConnected };

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void Quit() = 0;
  virtual void SetIcon(TrayIcon icon) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void AddStatusItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void SetStatusTitle(const std::string& title) = 0;
  virtual void AddSeparator() = 0;
  virtual void AddExitItem(const std::string& title, const std::string& tooltip, std::function<void()> on_click) = 0;
};

// The platform's tray; none where the console shows no tray (Linux: the console runs
// as root in a terminal, usually without a graphical session).
std::unique_ptr<TrayBackend> NewTrayBackend();

}  // namespace velora::cli
