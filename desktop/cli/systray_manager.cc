/*
 * Shows the connection state in the tray and turns a click on Exit into a disconnect and the end
 * of the program. Start runs the backend on its own thread, and onReady adds one thread that waits
 * for the click and one that polls the state. These threads meet in waitStop, which reads flags
 * guarded by mu_ and signalled through cv_.
 */
#include "desktop/cli/systray_manager.h"

#include <cstdio>
#include <iostream>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora::cli {
namespace {

constexpr std::chrono::seconds kStatusInterval{2};

}  // namespace

// Both functions keep a reference to `client`, so it must outlive the manager and its threads.
TrayClient TrayClientOf(SstpClient& client) {
  return TrayClient{[&client] { return client.IsConnected(); }, [&client] { (void)client.Disconnect(false); }};
}

SystrayManager::SystrayManager(TrayClient client, std::shared_ptr<Logger> logger,
                               std::shared_ptr<const Translator> translator, std::unique_ptr<TrayBackend> backend,
                               std::function<void(int)> exit_program)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      translator_(std::move(translator)),
      backend_(std::move(backend)),
      exit_program_(exit_program ? std::move(exit_program) : [](int code) { exitApplication(code); }) {}

// The loop is joined first because onReady, which is handed to it, assigns the other two threads.
SystrayManager::~SystrayManager() {
  Stop();
  if (loop_thread_.joinable()) loop_thread_.join();
  if (exit_thread_.joinable()) exit_thread_.join();
  if (status_thread_.joinable()) status_thread_.join();
}

void SystrayManager::Start() {
  if (!backend_) return;  // no tray here
  running_.store(true);
  loop_thread_ = std::thread([this] { backend_->Run([this] { onReady(); }, [this] { onExit(); }); });
}

// The exchange lets one call through per run, so Exit and the launcher can both call this. After
// onExit has cleared running_, it does nothing.
void SystrayManager::Stop() {
  if (!running_.exchange(false)) return;
  if (!quit_requested_.exchange(true)) backend_->Quit();
  std::lock_guard lock(mu_);
  stop_slot_ = true;  // a taken slot stays as it is
  cv_.notify_all();
}

void SystrayManager::AnnounceStarted(const std::function<void()>& log_started) const {
  if (backend_) {
    log_started();
    return;
  }
  static std::once_flag printed;
  std::call_once(printed, [] { std::cout << kNoTrayLine << std::endl; });
}

void SystrayManager::showState() {
  if (!client_.is_connected) return;
  if (client_.is_connected()) {
    backend_->SetStatusTitle("Status: Connected");
    backend_->SetTooltip("Velora - Connected");
    backend_->SetIcon(TrayIcon::kConnected);
  } else {
    backend_->SetStatusTitle("Status: Disconnected");
    backend_->SetTooltip("Velora - Disconnected");
    backend_->SetIcon(TrayIcon::kNotConnected);
  }
}

void SystrayManager::onReady() {
  std::cout << translator_->Translate("systray.initializing_system_tray") << std::endl;
  backend_->SetTooltip("Velora - Connecting...");
  backend_->SetIcon(TrayIcon::kNotConnected);
  backend_->AddStatusItem("Status: Connecting...", "Show VPN connection status");
  // Must follow AddStatusItem, since it sets that item's title.
  showState();
  backend_->AddSeparator();
  // The click only sets a flag, which leaves the slow disconnect to exit_thread_ and the tray
  // callback short.
  backend_->AddExitItem("Exit", "退出Velora", [this] {
    std::lock_guard lock(mu_);
    clicked_ = true;
    cv_.notify_all();
  });
  exit_thread_ = std::thread([this] { exitWaiter(); });
  status_thread_ = std::thread([this] { updateStatus(); });
}

void SystrayManager::onExit() {
  running_.store(false);
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// A negative timeout waits without limit. A click also returns kNone, told apart from a timeout by
// `clicked`; a caller that passes no pointer neither wakes for a click nor consumes it.
SystrayManager::Signal SystrayManager::waitStop(std::chrono::milliseconds timeout, bool* clicked) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return stop_slot_ || closed_ || (clicked != nullptr && clicked_); };
  if (timeout.count() < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, timeout, ready)) {
    return Signal::kNone;
  }
  if (clicked != nullptr && clicked_) {
    clicked_ = false;
    *clicked = true;
    return Signal::kNone;
  }
  if (stop_slot_) {
    // The other waiting thread isn't released by this value; it waits on until onExit sets
    // closed_, which is never reset.
    stop_slot_ = false;  // one value: one receiver
    return Signal::kStop;
  }
  return Signal::kClosed;
}

void SystrayManager::exitWaiter() {
  bool clicked = false;
  waitStop(std::chrono::milliseconds(-1), &clicked);
  if (clicked) handleExit();
}

// No click pointer is passed, so kNone here can only mean that two seconds have gone by.
void SystrayManager::updateStatus() {
  while (waitStop(kStatusInterval) == Signal::kNone) {
    if (running_.load()) showState();
  }
}

// Runs on exit_thread_. The disconnect must precede exit_program_, which by default ends the
// process.
void SystrayManager::handleExit() {
  std::cout << translator_->Translate("systray.user_requested_exit") << std::endl;
  Stop();
  if (client_.disconnect) client_.disconnect();
  exit_program_(0);
}

}  // namespace velora::cli
