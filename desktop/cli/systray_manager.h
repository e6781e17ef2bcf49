// SystrayManager: the console tray while a connection runs. The tooltip and a disabled
// status item show whether the client is connecting, connected or disconnected
// (refreshed every 2 seconds); the Exit item disconnects and ends the program.
//
// Threads: the caller (Start, Stop), the tray loop, the Exit waiter and the status
// poller. One manager serves one run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/cli/tray_backend.h"
#include "desktop/foundation/logger.h"
#include "desktop/foundation/translator.h"

namespace velora {
class SstpClient;
}

namespace velora::cli {

// What the tray needs of the client.
struct TrayClient {
  std::function<bool()> is_connected;
  std::function<void()> disconnect;  // a local shutdown that restores the network
};
TrayClient TrayClientOf(SstpClient& client);

class SystrayManager {
 public:
  // `backend` none: no tray on this platform (Start shows nothing). `exit_program`
  // ends the process after Exit (exitApplication unless a test supplies one).
  SystrayManager(TrayClient client, std::shared_ptr<Logger> logger, std::shared_ptr<const Translator> translator,
                 std::unique_ptr<TrayBackend> backend, std::function<void(int)> exit_program = {});
  ~SystrayManager();
  SystrayManager(const SystrayManager&) = delete;
  SystrayManager& operator=(const SystrayManager&) = delete;

  void Start();
  void Stop();
  bool isRunning() const { return running_.load(); }
  // Reports the started tray through `log_started`; without a tray, prints once per
  // process the line that tells how to disconnect instead.
  void AnnounceStarted(const std::function<void()>& log_started) const;
  bool HasTray() const { return backend_ != nullptr; }

 private:
  enum class Signal { kNone, kStop, kClosed };

  void onReady();
  void onExit();
  void handleExit();
  void showState();
  void updateStatus();
  void exitWaiter();
  // Waits up to `timeout` for the stop queue; kNone when it timed out.
  Signal waitStop(std::chrono::milliseconds timeout, bool* clicked = nullptr);

  const TrayClient client_;
  const std::shared_ptr<Logger> logger_;
  const std::shared_ptr<const Translator> translator_;
  const std::unique_ptr<TrayBackend> backend_;
  const std::function<void(int)> exit_program_;

  std::atomic<bool> running_{false};
  std::atomic<bool> quit_requested_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_slot_ = false;  // exitChan: one slot
  bool closed_ = false;     // exitChan closed by onExit
  bool clicked_ = false;    // the Exit item was chosen

  std::thread loop_thread_;
  std::thread exit_thread_;
  std::thread status_thread_;
};

inline constexpr const char* kNoTrayLine = "No tray icon on Linux: press Ctrl+C to disconnect.";

}  // namespace velora::cli
