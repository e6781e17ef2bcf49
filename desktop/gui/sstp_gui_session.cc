/*
 * Adapts the wired client to the interfaces the desktop controller uses for one VPN connection.
 * Init builds the client around a shared copy of the configuration and routes its log lines to a
 * logger and to an event sink that may be set later. Connect, CancelConnect and Disconnect share
 * one context, while Run and Disconnect meet at a run signal. Neither is renewed once created, so
 * a session serves a single connection and a new one needs a new session.
 */
#include "desktop/gui/sstp_gui_session.h"

#include <mutex>

#include "desktop/foundation/logger.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/tunnel/traffic_stats.h"
#include "desktop/tunnel/session/advanced_session.h"
#include "desktop/tunnel/session/wired_client.h"
#include "desktop/tunnel/session/wired_startup_recovery.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::string_view LevelName(TunnelLogLevel level) {
  switch (level) {
    case TunnelLogLevel::kError: return "error";
    case TunnelLogLevel::kWarn: return "warn";
    case TunnelLogLevel::kDebug: return "debug";
    case TunnelLogLevel::kTrace: return "trace";
    default: return "info";
  }
}

// The desktop controller's session over the wired client. The run signal lets a
// disconnect wait for a run that has been announced (prepareGUIRun) or started.
class SstpGUISession : public GUISession,
                       public GUIConnectCanceler,
                       public GUIStartupPreparer,
                       public GUISessionMetrics,
                       public GUIEventSinkTarget,
                       public GUICoreSnapshotSource,
                       public GUIRunPreparer,
                       public GUILocalLANGatewayStopper {
 public:
  Error Init(const Config& config) {
    config_ = std::make_shared<Config>(config);
    // An unusable log directory ends Init, but a log file that fails to open only switches the
    // session to the global logger.
    if (Error err = prepareGUILogDirectory(config_->LogFile)) return err;
    Result<std::shared_ptr<Logger>> opened = Logger::NewLogger(config_->LogFile, parseLogLevel(config_->LogLevel));
    logger_ = opened.ok() ? *opened : GetGlobalLogger();
    autoReconnect_ = config_->MaxReconnectTries > 0;
    connectContext_ = Context::WithCancel(Context::Background());

    // The log callback holds its own shares of the logger and the sink slot and a copy of the
    // password, not a pointer to the session. The slot lets a sink that is set after this point
    // still receive lines.
    WiredClientOptions options;
    // Every session line goes to the session's log file and, redacted, to the page.
    options.log_sink = [logger = logger_, sinks = sinks_, password = config_->Password](
                           TunnelLogLevel level, std::string_view category, const std::string& message) {
      logger->WriteMessage(static_cast<int32_t>(level), category, message);
      // The level test limits only what the page receives; the logger has been handed the line
      // already.
      if (!logger->Enabled(static_cast<int32_t>(level))) return;
      if (auto sink = sinks->Get()) {
        sink(CoreEvent{"log", std::string(LevelName(level)), RedactPassword(message, password), "",
                       std::chrono::system_clock::now()});
      }
    };
    wired_ = NewWiredClient(config_, std::move(options));
    startup_ = std::make_unique<WiredStartupRecovery>(wired_, wired_.managed);
    return Error();
  }

  Error PrepareGUIStartup() override {
    return runStartupRecoveryIfNeeded(processSingleInstance(), startup_.get());
  }

  // The rule download runs under the same context as the connect, so one cancel reaches either
  // phase. It works on the configuration object the client was given and therefore comes first.
  Error Connect() override {
    if (Error err = config_->loadRemoteExcludeRoutesContext(connectContext_)) {
      return Errorf("download direct-route rules: %w", err);
    }
    return wired_.client->connectAndAwaitNetwork(connectContext_);
  }

  void CancelConnect() override {
    // The context goes first, so that a connect step woken by the I/O cancel already finds it
    // cancelled.
    connectContext_->Cancel();
    wired_.client->cancelConnectIO();
  }

  Error Run() override {
    // Taken before the client starts, so that a concurrent Disconnect has a signal to wait for.
    Ctx done = RunSignal();
    if (!autoReconnect_) wired_.client->setShouldExit(true);
    Error err = wired_.client->RunContext(Context::Background());
    done->Cancel();
    return err;
  }

  // Creates the signal ahead of Run, so that Disconnect does not miss a run that is about to
  // start. Run must then follow, because nothing else cancels the signal and Disconnect would wait
  // on it.
  void prepareGUIRun() override { RunSignal(); }

  Error Disconnect(bool cleanup_retry) override {
    connectContext_->Cancel();
    Error err = wired_.client->Disconnect(cleanup_retry);
    if (err && !onlyNetworkRecoveryPending(err)) return err;  // the run is not waited for; the log stays open
    Ctx done;
    {
      // The lock covers only the copy. An announced Run still needs runMu_ in RunSignal, so
      // waiting with it held would block both sides.
      std::lock_guard<std::mutex> lock(runMu_);
      done = runDone_;
    }
    if (done) done->Wait();
    // Disconnect can be called again for a cleanup retry, hence the once flag. The global logger
    // is not this session's own and stays open.
    std::call_once(closeLogOnce_, [this] {
      if (logger_ != GetGlobalLogger()) logger_->Close();
    });
    return err;
  }

  void SetGUIEventSink(std::function<void(const CoreEvent&)> sink) override {
    // The slot feeds log lines and the client feeds its own events, so both need the sink; the
    // slot's copy must precede the move.
    sinks_->Set(sink);
    wired_.client->SetCoreEventSink(std::move(sink));
  }

  CoreSnapshot GUICoreSnapshot() override { return wired_.client->Status(); }

  Error StopLocalLANGateway() override {
    auto advanced = std::dynamic_pointer_cast<AdvancedSession>(wired_.managed);
    if (!advanced) return Error::New("the VPN session has no enabled protected LAN gateway");
    return advanced->StopLocalLANGateway();
  }

  GUIMetricsValues GUIMetrics() override {
    const auto [bytes_in, bytes_out] = TrafficByteCounts(wired_.client->sendStats(), wired_.client->receiveStats());
    return GUIMetricsValues{wired_.client->Status().AssignedIP, bytes_in, bytes_out};
  }

 private:
  // The sink shared with the log front, which outlives no session but is set later.
  class SinkSlot {
   public:
    void Set(std::function<void(const CoreEvent&)> sink) {
      std::lock_guard<std::mutex> lock(mu_);
      sink_ = std::move(sink);
    }
    std::function<void(const CoreEvent&)> Get() {
      // Returns a copy, so the caller runs the sink without holding the lock.
      std::lock_guard<std::mutex> lock(mu_);
      return sink_;
    }

   private:
    std::mutex mu_;
    std::function<void(const CoreEvent&)> sink_;
  };

  Ctx RunSignal() {
    std::lock_guard<std::mutex> lock(runMu_);
    if (!runDone_) runDone_ = Context::WithCancel(Context::Background());
    return runDone_;
  }

  std::shared_ptr<Config> config_;
  std::shared_ptr<Logger> logger_;
  const std::shared_ptr<SinkSlot> sinks_ = std::make_shared<SinkSlot>();
  WiredClient wired_;
  std::unique_ptr<WiredStartupRecovery> startup_;  // the console's start-up recovery too
  bool autoReconnect_ = false;
  Ctx connectContext_;
  std::mutex runMu_;
  Ctx runDone_;  // guarded by runMu_; cancelled when Run returns
  std::once_flag closeLogOnce_;
};

}  // namespace

Result<std::shared_ptr<GUISession>> newSstpGUISession(const Config& config) {
  auto session = std::make_shared<SstpGUISession>();
  if (Error err = session->Init(config)) return err;
  return std::shared_ptr<GUISession>(session);
}

}  // namespace velora
