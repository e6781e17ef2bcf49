/*
 * Takes and gives back a guard made of an OS lock and a file with the owner's process id, and runs
 * network recovery at start when the client asks for it. acquireSingleInstance takes the OS lock
 * first, then TakeLockFile creates, refuses or replaces the file; cleanupLockFile undoes both in
 * reverse order. Replacing a stale file first writes a marker to disk, which
 * runStartupRecoveryIfNeeded removes once recovery has succeeded. That function expects the guard
 * to be held already and uses its folder and its pending flag.
 */
#include "desktop/foundation/os/single_instance.h"

#include <cstdlib>

#include "desktop/foundation/os/instance_lock_file.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// The first white-space-separated field as a decimal number (optional sign).
bool ParseProcessId(const std::string& text, int64_t* pid) {
  const char* space = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return false;
  size_t end = text.find_first_of(space, begin);
  // For " 4321\nrest" begin is 1 and end is 5, so the field is "4321" and the rest is ignored.
  std::string field = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  size_t i = (field[0] == '+' || field[0] == '-') ? 1 : 0;
  // A lone sign is refused, and so are more than 18 digits: the value stays below 10^18, which
  // int64_t holds without overflow.
  if (i == field.size() || field.size() - i > 18) return false;
  int64_t value = 0;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
    value = value * 10 + (field[i] - '0');
  }
  *pid = field[0] == '-' ? -value : value;
  return true;
}

}  // namespace

const Error errInstanceAlreadyRunning = Error::New("SSTP client is already running");

const std::string& defaultInstanceLockPath() {
  static const std::string path = JoinUtf8(networkStateDir(), "corvel.lock");
  return path;
}

SingleInstance::SingleInstance(std::string lock_path) : lock_path_(std::move(lock_path)) {}

// Gives back the OS lock but leaves the lock file on disk; removing that takes cleanupLockFile.
SingleInstance::~SingleInstance() { releaseOSInstanceGuard(); }

std::string SingleInstance::stateDir() const {
  std::string dir = PathToUtf8(PathFromUtf8(lock_path_).parent_path());
  // A bare file name such as "corvel.lock" has no parent, so the current folder stands in.
  return dir.empty() ? "." : dir;
}

Error SingleInstance::acquireOSInstanceGuard() {
  std::lock_guard<std::mutex> lock(mu_);
  // -1 means not held. Without this test a second acquire could overwrite the handle that the
  // first one stored.
  if (os_guard_ != -1) return errInstanceAlreadyRunning;
  Result<intptr_t> guard = instance_lock::AcquireOSGuard(lock_path_);
  if (!guard.ok()) {
    if (guard.error().Is(instance_lock::kExists)) return errInstanceAlreadyRunning;
    return guard.error();
  }
  os_guard_ = *guard;
  return Error();
}

void SingleInstance::releaseOSInstanceGuard() {
  std::lock_guard<std::mutex> lock(mu_);
  if (os_guard_ == -1) return;
  instance_lock::ReleaseOSGuard(os_guard_);
  os_guard_ = -1;
}

bool SingleInstance::isProcessRunning() const {
  Result<std::string> text = instance_lock::ReadHead(lock_path_);
  int64_t pid = 0;
  if (!text.ok() || !ParseProcessId(*text, &pid)) return false;
  return processIDIsRunning(pid);
}

// The OS lock comes first so that one process at a time inspects and replaces the lock file. When
// the file step fails or finds a live owner, the OS lock is given back.
Result<bool> SingleInstance::acquireSingleInstance() {
  if (Error err = acquireOSInstanceGuard()) return err;
  Result<bool> taken = TakeLockFile();
  if (!taken.ok()) releaseOSInstanceGuard();
  return taken;
}

Result<bool> SingleInstance::TakeLockFile() {
  std::string dir = stateDir();
  if (dir != ".") {
    if (Error err = instance_lock::MakeFolder(dir)) return Errorf("create instance lock directory: %w", err);
  }
  bool stale = false;
  Result<intptr_t> file = instance_lock::CreateExclusive(lock_path_);
  if (!file.ok()) {
    if (!file.error().Is(instance_lock::kExists)) return Errorf("create instance lock: %w", file.error());
    if (isProcessRunning()) return errInstanceAlreadyRunning;
    // The marker is written before the stale file goes. If this fails or the process dies here,
    // the old file is still there and the next start finds it stale again.
    if (Error err = markStartupRecoveryRequired(dir)) return err;
    Error removed = instance_lock::Remove(lock_path_);
    if (removed && !removed.Is(instance_lock::kAbsent)) return Errorf("remove stale instance lock: %w", removed);
    stale = true;
    file = instance_lock::CreateExclusive(lock_path_);
    if (!file.ok()) return Errorf("create instance lock after stale recovery: %w", file.error());
  }
  if (Error err = instance_lock::WriteAll(*file, std::to_string(instance_lock::CurrentProcessId()))) {
    // A file left without a valid process id would look stale at the next start and trigger a
    // recovery marker, so it is removed.
    instance_lock::Close(*file);
    Error removed = instance_lock::Remove(lock_path_);
    if (removed && !removed.Is(instance_lock::kAbsent)) {
      return Errorf("write instance PID: %w; remove incomplete lock: %v", err, removed);
    }
    return Errorf("write instance PID: %w", err);
  }
  if (Error err = instance_lock::Close(*file)) {
    instance_lock::Remove(lock_path_);
    return Errorf("close instance lock: %w", err);
  }
  // Set once the file is complete, so that cleanupLockFile deletes a file this guard made and no
  // other.
  created_lock_file_.store(true);
  return stale;
}

void SingleInstance::SetRemoveErrorHandler(std::function<void(const Error&)> handler) {
  on_remove_error_ = std::move(handler);
}

void SingleInstance::cleanupLockFile() {
  // The exchange lets one caller at most do the removal. The file goes before the OS lock is
  // released; otherwise a new owner could create its file and have it deleted here.
  if (created_lock_file_.exchange(false)) {
    Error removed = instance_lock::Remove(lock_path_);
    if (removed && !removed.Is(instance_lock::kAbsent) && on_remove_error_) on_remove_error_(removed);
  }
  releaseOSInstanceGuard();
}

SingleInstance& processSingleInstance() {
  static SingleInstance* guard = new SingleInstance(defaultInstanceLockPath());  // lives until exit
  return *guard;
}

void exitApplication(int code) {
  // std::exit does not destroy the heap-allocated guard, so the cleanup has to be called
  // explicitly.
  processSingleInstance().cleanupLockFile();
  std::exit(code);
}

Error runStartupRecoveryIfNeeded(SingleInstance& guard, StartupRecoveryClient* client) {
  if (client == nullptr) return Error();
  // The instance lock is held: half-written state files of a killed process go first.
  if (Error err = removeStaleStateTemporaries(guard.stateDir())) return err;
  if (client->hasConfig()) {
    if (Error err = client->prepareAdvancedManagers()) return err;
  }
  if (!client->hasNetworkManager() || !client->ShouldRecoverBeforeConfigLoad(guard.recoveryPending())) {
    return Error();
  }
  // Set before the steps that can fail: each early return below leaves it true, and the next call
  // passes it to the client.
  guard.setRecoveryPending(true);
  std::string dir = guard.stateDir();
  // Recovery may have been asked for without a stale lock file, so the marker is written here too
  // and survives a crash during recovery.
  if (Error err = markStartupRecoveryRequired(dir)) return err;
  if (Error err = client->recoverNetworkOnStartupAfterCrash()) {
    return Errorf("startup network recovery failed; connection blocked: %w", err);
  }
  // The flag is cleared after the marker is gone; if the removal fails, recovery stays pending.
  if (Error err = removeNetworkState(JoinUtf8(dir, kStartupRecoveryMarkerFile))) return err;
  guard.setRecoveryPending(false);
  client->logStartupRecoveryCompleted();
  return Error();
}

}  // namespace velora
