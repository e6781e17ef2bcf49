// GUIApp: the controller of the desktop program, bound to the page, the tray and the
// power notifications. It draws nothing.
//
// Every session operation (connect attempt, disconnect, end of a run, shutdown, quit
// preparation) runs in order on one command-loop thread fed by a queue of 8 commands.
// State changes and log lines are recorded under `mu_` and handed to one emitter thread
// through two queues (64 states, 128 log entries) that drop when full, so nothing that
// changes state ever waits for the page. Staleness is recognised by data (session id
// and identity, the connect command's intent generation and resume epoch, the
// "disconnecting" status), never by stopping threads.
//
// Locks: `requestMu_` (page operations that change something) is always taken before
// `mu_`; `mu_` is never held while a session, the factory, the repair function, a store
// or the network-exit host runs. Page methods may be called from any thread. Build with
// NewGUIApp or NewGUIAppWithOptions; call shutdown before the last reference goes (the
// destructor does it otherwise).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/foundation/build_platform.h"
#include "desktop/foundation/logger.h"
#include "desktop/foundation/os/credential_store.h"
#include "desktop/gui/gui_profile.h"
#include "desktop/gui/gui_profile_store.h"
#include "desktop/gui/gui_session.h"
#include "desktop/gui/gui_state.h"
#include "desktop/gui/network_exit_host.h"
#include "desktop/managed/device_invitation.h"
#include "desktop/managed/enrollment.h"
#include "desktop/network/gateway/gateway_reports.h"
#include "desktop/network/physical/network_manager.h"
#include "internal/runtime/context.h"
#include "ternwick/exitcheck/network_exit_check.h"

namespace velora {

struct GUIConnectRequest {
  GUIProfile profile;
  std::string password;
  bool rememberPassword = false;
};

struct GUIRuntimeInfo {
  std::string platform;
  std::string version;
};

// Native file dialogs (installed when the window starts). An empty path without error
// means the user cancelled.
struct GUIFileDialogs {
  std::function<Result<std::string>()> OpenConfig;
  std::function<Result<std::string>(const std::string& suggested_name)> SaveConfig;
  std::function<Result<std::string>()> SaveLogs;
  std::function<Result<std::string>()> SaveExitDiagnostics;
};

struct GUIConnectionImport {
  std::optional<GUIProfile> profile;
  std::optional<GUIDeviceInvitation> invitation;
};

struct GUIEnrollmentRequest {
  std::string controlURL;
  std::string account;
  std::string name;
  std::string token;
  std::string host;
  int64_t port = 0;
  std::string caCert;
  bool routeSync = false;
};

struct GUIEnrollmentResult {
  GUIProfile profile;
  std::string deviceID;
  std::string fixedIP;
  std::string role;
};

// Waits of a resume reconnection (context, configuration) and between its attempts.
using GUIResumeNetworkWait = std::function<Error(const Ctx&, const Config&)>;
using GUIResumeRetryWait = std::function<Error(const Ctx&, Clock::duration)>;

struct GUIAppOptions {
  std::shared_ptr<NetworkExitHost> networkExit;       // none: placeholder snapshot
  std::shared_ptr<GUIProfileStore> profileStore;      // default: in memory
  std::shared_ptr<CredentialStore> credentials;       // default: in memory
  GUISessionFactory factory;                          // default: newSstpGUISession
  GUIRepairFunc repair;                               // default: defaultGUIRepairNetwork
  GUIResumeNetworkWait resumeNetworkReady;            // default: waits for a physical gateway
  GUIResumeRetryWait resumeRetryWait;                 // default: waits out the delay
  EnrollDeviceFunc enroll;                            // default: enrollDevice
  controlServiceTransport gatewayTransport;           // default: sendControlServiceRequest
};

class GUIApp : public std::enable_shared_from_this<GUIApp> {
 public:
  ~GUIApp();
  GUIApp(const GUIApp&) = delete;
  GUIApp& operator=(const GUIApp&) = delete;

  // --- Session (page, tray) -----------------------------------------------------------
  Error Connect(const GUIConnectRequest& request);
  Error Disconnect();
  std::pair<GUIRepairResult, Error> RepairNetwork(bool dry_run);
  // Single shutdown: the first call does the work; every call waits and returns its error.
  Error shutdown();
  // Disconnects on the loop and closes the controller on success (used when quitting).
  Error prepareQuit();
  // System sleep and wake (any thread, any number of times; duplicates are absorbed).
  void notifySystemSuspend();
  void notifySystemResume();

  // --- State and log ------------------------------------------------------------------
  GUIState GetState();
  std::vector<GUILogEntry> GetRecentLogs();
  void emitLog(const std::string& level, const std::string& message);
  void setStateEmitter(std::function<void(const GUIState&)> emitter);
  void setLogEmitter(std::function<void(const GUILogEntry&)> emitter);
  NetworkExitSnapshot GetNetworkExitSnapshot();
  // The platform is the one this program runs on; the exit's own records keep theirs.
  GUIRuntimeInfo GetRuntimeInfo() const { return GUIRuntimeInfo{kBuildPlatform, "1.2.31"}; }
  // The machine's physical adapters for the profile's interface choice, the automatic
  // one marked; touches no session state.
  Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces() const;
  // The LAN-pairing identity's public key (44 characters), made on first use.
  Result<std::string> LANPairPublicKey() const;

  // --- Profiles -----------------------------------------------------------------------
  Result<GUIProfile> LoadProfile();
  Result<GUIProfile> GetProfile(const std::string& id);
  Result<std::vector<GUIProfile>> ListProfiles();
  Result<GUIProfile> SaveProfile(const GUIProfile& profile);
  Error DeleteProfile(const std::string& id);

  // --- Files --------------------------------------------------------------------------
  void setFileDialogs(GUIFileDialogs dialogs);
  Error requireProfileEditing();
  Result<GUIConnectionImport> OpenConnectionFile();
  Result<GUIProfile> ImportProfile(const std::string& path);
  Result<std::string> ExportProfile(const std::string& id, const std::string& path);
  Result<std::string> ExportLogs(const std::string& path);
  Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& request);

  // --- LAN gateway (gui_app_gateway.cc) -----------------------------------------------
  // Reports the saved profile's published routes to the control API, or lists the
  // reports it holds; only while disconnected. The result comes back with any error.
  std::pair<GUIGatewayReportResult, Error> ReportGatewayRoutes(const GUIProfile& profile);
  std::pair<GUIGatewayReportResult, Error> ListGatewayRoutes(const GUIProfile& profile);
  // Stops LAN sharing on the connected session of the active protected gateway profile
  // while the VPN stays up (gui_app_lan_stop.cc); the saved profile and the connection's
  // intents get the gateway disabled. The profile comes back with any error.
  std::pair<GUIProfile, Error> StopLocalLANGateway(const std::string& profile_id);

  // --- Network exit (gui_app_network_exit.cc) -----------------------------------------
  // The page's and the tray's network-exit methods. Each runs the host's command under a
  // fresh limit of its own and answers its error as the bare public code; without a host
  // each answers "unsupported_platform" at once.
  Result<NetworkExitIdentityInfo> GetNetworkExitIdentity();
  Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest& request);
  Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity();
  Error LogoutNetworkExit();
  Result<std::string> StartNetworkExit(const std::string& scope, bool resume_on_launch);
  Error StopNetworkExit();
  const std::shared_ptr<NetworkExitHost>& networkExitHost() const { return networkExit_; }
  // Whether this machine could offer an exit now: the record without a probe, and with a
  // probe of the physical path (at most 10 s). Neither needs a host, an identity or any
  // stored state; a failure is the record's code.
  ternwick::exitcheck::NetworkExitInfo GetNetworkExitInfo() const;
  ternwick::exitcheck::NetworkExitInfo CheckNetworkExit() const;
  // The settings of the signed-in identity (3 s each).
  Error SetNetworkExitIPv6(bool enabled);
  Error SetNetworkExitResumeOnLaunch(bool enabled);
  // Writes the redacted diagnostics file (owner-only) where the save dialog points when
  // `path` is empty; the path written.
  Result<std::string> ExportNetworkExitDiagnostics(const std::string& path);
  // Once, after the emitter is set and the single-instance guard succeeded: monitoring,
  // the resume at launch and the stream of exit states to the emitter.
  void startNetworkExitLifecycle();
  // Hands every change of the exit, as users see it, to the emitter; ends with the host.
  void watchNetworkExit();
  void setNetworkExitEmitter(std::function<void(const NetworkExitSnapshot&)> emitter);

 private:
  friend std::shared_ptr<GUIApp> NewGUIAppWithOptions(GUIAppOptions options);
  explicit GUIApp(GUIAppOptions options);

  struct ConnectCommand {
    Clock::time_point requestedAt{};
    GUIConnectRequest request;  // password emptied
    std::string password;
    uint64_t intentGeneration = 0;
    uint64_t resumeEpoch = 0;  // 0 for a user connect
  };
  struct DisconnectCommand {
    Clock::time_point requestedAt{};
  };
  struct SessionEndedCommand {
    uint64_t id = 0;
    std::shared_ptr<GUISession> session;
    Error err;
  };
  struct ShutdownCommand {
    std::shared_ptr<std::promise<Error>> done;
  };
  struct PrepareQuitCommand {
    std::shared_ptr<std::promise<Error>> done;
  };
  struct StopLocalLANGatewayCommand {
    std::string profileID;  // trimmed
    uint64_t sessionID = 0;  // the session current when the page asked
    std::shared_ptr<std::promise<std::pair<GUIProfile, Error>>> done;
  };
  struct SystemResumeCommand {
    ConnectCommand command;  // the intent at suspend, resumeEpoch = epoch
    uint64_t epoch = 0;
    Ctx ctx;
    Clock::time_point requestedAt{};
  };
  using Command = std::variant<ConnectCommand, DisconnectCommand, SessionEndedCommand, ShutdownCommand,
                               PrepareQuitCommand, SystemResumeCommand, StopLocalLANGatewayCommand>;

  // Queue of commands; senders wait for room until the loop has ended.
  class CommandQueue {
   public:
    explicit CommandQueue(size_t capacity) : capacity_(capacity) {}
    bool Push(Command command);  // false once closed
    Command Pop();
    void Close();

   private:
    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Command> items_;
    bool closed_ = false;
  };

  struct StateEmission {
    std::function<void(const GUIState&)> emitter;
    GUIState state;
  };
  struct LogEmission {
    std::function<void(const GUILogEntry&)> emitter;
    GUILogEntry entry;
  };
  // The two emission queues and the end signal of the emitter thread.
  class EmissionQueues {
   public:
    void TryPushState(StateEmission e);  // dropped beyond 64
    void TryPushLog(LogEmission e);      // dropped beyond 128
    // Waits for an emission; false once closed.
    bool Next(std::optional<StateEmission>* state, std::optional<LogEmission>* log);
    void Close();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<StateEmission> states_;
    std::deque<LogEmission> logs_;
    bool closed_ = false;
  };

  struct AttemptResult {
    std::shared_ptr<GUISession> session;
    Error err;
    std::string stage;
    bool connected = false;
  };

  // Loop and handlers.
  void commandLoop();
  void emitterLoop();
  void handleConnect(ConnectCommand& command);
  AttemptResult handleConnectAttempt(ConnectCommand& command);
  void finishConnectFailure(const std::shared_ptr<GUISession>& session, Error err, const ConnectCommand& command);
  void handleDisconnect(const DisconnectCommand& command);
  void handleSessionEnded(const SessionEndedCommand& command);
  Error handlePrepareQuit();
  void handleSystemResume(SystemResumeCommand& command);
  void finishSystemResumeFailure(const Error& err, const std::string& reason, const SystemResumeCommand& command);
  bool systemResumeCurrentLocked(const SystemResumeCommand& command) const;
  bool systemResumeCurrent(const SystemResumeCommand& command) const;
  void handleCoreEvent(uint64_t id, const GUISession* session, const ConnectCommand& command, const CoreEvent& event);
  void startRunThread(uint64_t id, const std::shared_ptr<GUISession>& session);
  void reapRunThreads(bool all);

  // Session clean-up.
  Error disconnectCurrentSession(bool cleanup_retry);
  Error cleanupFailedConnectSession(const std::shared_ptr<GUISession>& session);
  Error recordDeferredNetworkRecovery(Error err);

  // State: the transition runs under `mu_` held for writing and returns whether it
  // changed anything (nothing is pushed when it did not).
  void updateState(const std::function<bool(GUIState&)>& transition);
  static void resetGUIDisconnectedState(GUIState& state);
  void logTiming(const char* format, Clock::time_point start);

  // Intent operations; the *Locked forms expect `mu_` held.
  void acceptConnectionIntentLocked(ConnectCommand& command);
  void cancelSystemResumeIntentLocked();
  void cancelSystemResumeIntent();
  bool connectCommandCurrentLocked(const ConnectCommand& command) const;
  bool connectCommandCurrent(const ConnectCommand& command) const;
  void completeSystemResumeLocked(const ConnectCommand& command);
  Ctx resumeContext(const ConnectCommand& command) const;

  // Profiles and files.
  GUIProfile withCredentialAvailability(const GUIProfile& profile);
  Error deleteCredential(const std::string& key);
  Result<GUIConnectionImport> readConnectionFile(const std::string& path, bool invitations_allowed);
  Result<GUIProfile> importProfileData(const std::string& path, const std::string& bytes);
  std::pair<GUIGatewayReportResult, Error> guiGatewayReports(const GUIProfile& profile, bool list);
  // The local LAN stop: the live-session check (`mu_` held) and the loop's handler.
  Result<GUILocalLANGatewayStopper*> localLANGatewaySessionLocked(const std::string& profile_id,
                                                                  uint64_t session_id) const;
  std::pair<GUIProfile, Error> handleStopLocalLANGateway(const StopLocalLANGatewayCommand& command);

  const std::shared_ptr<NetworkExitHost> networkExit_;

  mutable SharedMutex mu_;
  std::mutex requestMu_;
  GUIState state_;
  bool closed_ = false;
  std::deque<GUILogEntry> recentLogs_;
  uint64_t nextLogSequence_ = 0;
  // The log level of the profile connected last (info until one is): the controller's
  // own developer lines (debug) reach the page and the activity log only under it, as
  // the session's lines do.
  std::atomic<int32_t> pageLogLevel_{kLogInfo};
  const std::shared_ptr<GUIProfileStore> profileStore_;
  const std::shared_ptr<CredentialStore> innerCredentials_;
  std::unique_ptr<deduplicatingCredentialStore> credentials_;
  const GUISessionFactory factory_;
  const GUIRepairFunc repair_;
  const EnrollDeviceFunc enroll_;
  const controlServiceTransport gatewayTransport_;
  GUIFileDialogs fileDialogs_;
  CommandQueue commands_{8};
  EmissionQueues emissions_;
  std::shared_ptr<GUISession> currentSession_;
  uint64_t currentID_ = 0;
  uint64_t nextID_ = 0;
  std::function<void(const GUIState&)> stateEmitter_;
  std::function<void(const NetworkExitSnapshot&)> exitStateEmitter_;
  std::thread exitWatchThread_;  // watchNetworkExit, joined at the end
  std::function<void(const GUILogEntry&)> logEmitter_;
  bool startupPrepared_ = false;

  // Suspend and resume.
  std::shared_ptr<const ConnectCommand> connectionIntent_;
  uint64_t intentGeneration_ = 0;
  bool systemSuspended_ = false;
  uint64_t powerEpoch_ = 0;
  std::shared_ptr<const ConnectCommand> suspendIntent_;
  bool resumePending_ = false;
  Ctx resumeCtx_;  // cancelling it is the resume's cancel function
  const GUIResumeNetworkWait resumeNetworkReady_;
  const GUIResumeRetryWait resumeRetryWait_;

  // Single shutdown.
  std::once_flag shutdownOnce_;
  Error shutdownErr_;

  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex runThreadsMu_;
  std::vector<RunThread> runThreads_;

  std::thread loopThread_;
  std::thread emitterThread_;
};

// Whether a connect failure during a resume reconnection is worth another attempt: an
// HTTPS-stage transport failure caused by a time-out, an end of stream or a refused,
// reset or unreachable connection, while `ctx` lives. Certificate failures, cancellations,
// local closes and joined errors are not.
bool guiResumeTransportRetryable(const Ctx& ctx, const Error& err);
// Waits `delay` or until `ctx` ends; the context's error.
Error waitForGUIResumeRetry(const Ctx& ctx, Clock::duration delay);

// Profile rules of saving (the gateway modes may only move forward; a LAN-pair visitor
// needs a locked-down profile), and a new profile from an imported configuration.
Error prepareGUIGatewayProfile(GUIProfile& next, const GUIProfile& previous);
Error validateGUIPairVisitor(const GUIProfile& profile);
GUIProfile guiProfileFromConfig(const Config& config, const std::string& name);

// Every missing option gets its default; the credential store is always wrapped in the
// de-duplicating wrapper. Starts the command loop and the emitter thread.
std::shared_ptr<GUIApp> NewGUIAppWithOptions(GUIAppOptions options);
// The real program's controller: the file store at DefaultGUIProfilePath (in memory when
// that cannot be formed) and the platform credential store.
std::shared_ptr<GUIApp> NewGUIApp();

}  // namespace velora
