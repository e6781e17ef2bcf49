// Single-instance guard and start-up recovery trigger.
//
// Only one process on the machine may change the network at a time. The guard has two
// layers: an operating-system lock that dies with its process (Windows: the named global
// mutex; Linux: an advisory lock on a file beside the lock file), and the lock file
// "corvel.lock" holding the owner's process id, which survives a crash. A lock file
// whose process is gone therefore shows that the previous owner died while it may have
// left routes, DNS settings or firewall objects behind: the start marks start-up
// recovery as required in the recovery-state folder (the lock file's folder) and takes
// the file over. The recovery runs at the next connect (runStartupRecoveryIfNeeded).
//
// Thread-safety: the OS lock handle is guarded by a mutex, so acquire and release may
// race safely; the flags are atomic. processSingleInstance() is the process-wide guard
// the front ends use; tests build their own with a temporary lock path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// "SSTP client is already running".
extern const Error errInstanceAlreadyRunning;

inline constexpr const char* kInstanceMutexName = "Global\\KestruneCorvel-4BD3B4BA-89DA-4D93-B9CB-046A2B58D628";

// "corvel.lock" in the recovery-state folder (networkStateDir()); computed once per
// process.
const std::string& defaultInstanceLockPath();

// Whether a process with this id is alive: false for ids of 0 or less; a process that
// exists but may not be inspected counts as running; an exited (zombie) one does not.
bool processIDIsRunning(int64_t pid);

class SingleInstance {
 public:
  explicit SingleInstance(std::string lock_path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the OS lock; errInstanceAlreadyRunning when this guard already holds it or
  // another holder exists.
  Error acquireOSInstanceGuard();
  void releaseOSInstanceGuard();

  // Takes the OS lock and the lock file. Returns whether a stale lock file (of a dead
  // process) was found and replaced; that also wrote the recovery marker.
  Result<bool> acquireSingleInstance();

  // Whether the process named by the lock file is alive (false for an unreadable,
  // empty or non-numeric file).
  bool isProcessRunning() const;

  // Removes the lock file when this guard created it, then releases the OS lock. A
  // removal failure goes to the handler set with SetRemoveErrorHandler (the front ends
  // log it as "main.error_unable_to_remove_lock_file").
  void cleanupLockFile();
  void SetRemoveErrorHandler(std::function<void(const Error&)> handler);

  const std::string& lockPath() const { return lock_path_; }
  // The recovery-state folder: the folder of the lock file.
  std::string stateDir() const;

  // Set while a start-up recovery runs and until it completes, so that a failed one is
  // tried again at the next connect.
  bool recoveryPending() const { return recovery_pending_.load(); }
  void setRecoveryPending(bool pending) { recovery_pending_.store(pending); }

 private:
  Result<bool> TakeLockFile();

  const std::string lock_path_;
  std::mutex mu_;
  intptr_t os_guard_ = -1;  // guarded by mu_; platform handle of the OS lock
  std::atomic<bool> created_lock_file_{false};
  std::atomic<bool> recovery_pending_{false};
  std::function<void(const Error&)> on_remove_error_;  // set before use
};

// The process-wide guard on defaultInstanceLockPath().
SingleInstance& processSingleInstance();

// cleanupLockFile of the process-wide guard, then ends the process with `code`.
[[noreturn]] void exitApplication(int code);

// What start-up recovery needs from a client; implemented by the tunnel client.
class StartupRecoveryClient {
 public:
  virtual ~StartupRecoveryClient() = default;
  virtual bool hasConfig() const = 0;
  virtual bool hasNetworkManager() const = 0;
  // Prepares the managed-mode managers.
  virtual Error prepareAdvancedManagers() = 0;
  // Asks the recovery manager whether recovery must run before the configuration is applied.
  virtual bool ShouldRecoverBeforeConfigLoad(bool recovery_pending) = 0;
  virtual Error recoverNetworkOnStartupAfterCrash() = 0;
  // Logs "client.startup_network_recovery_completed" at info in category "NET".
  virtual void logStartupRecoveryCompleted() = 0;
};

// Runs start-up recovery when the recovery manager asks for it; an error blocks the
// connect. `client` may be null (then nothing runs).
Error runStartupRecoveryIfNeeded(SingleInstance& guard, StartupRecoveryClient* client);

}  // namespace velora
