// The controller's network-exit methods for the page and the tray.
#include "desktop/gui/gui_app.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "ternwick/exit/codes.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Each limit covers a whole host call, counted from the moment limited() makes the token.
constexpr auto kIdentityLimit = 3s;
constexpr auto kLoginLimit = 30s;
constexpr auto kRefreshLimit = 15s;
constexpr auto kCommandLimit = 3s;  // logout, start, stop

// A fresh token, tied to no caller: the page's call does not end the command.
Ctx limited(Clock::duration limit) { return Context::WithTimeout(Context::Background(), limit); }

// The page shows the error's text: the bare public code.
Error asCode(const Error& err) {
  // Success must pass through untouched: an Error that is set counts as true, and CodeError would
  // turn success into a failure.
  if (!err) return err;
  // Wrapping text is dropped and the code inside is kept: "refresh grant" around an identity
  // conflict becomes "identity_conflict". An error without a code, such as "disk on fire", becomes
  // "internal_failure".
  return ternwick::exit::CodeError(ternwick::exit::PublicCode(err));
}

// Passes a value through unchanged and sends an error to the overload above, which the type of
// result.error() selects.
template <class T>
Result<T> asCode(Result<T> result) {
  if (result.ok()) return result;
  return asCode(result.error());
}

// The answer of the command methods when the controller was built without a host, so networkExit_
// is null.
Error unsupported() { return ternwick::exit::CodeError(ternwick::exit::kUnsupportedPlatform); }

}  // namespace

ternwick::exitcheck::NetworkExitInfo GUIApp::GetNetworkExitInfo() const {
  return ternwick::exitcheck::networkExitInfo();
}

// Works without a host, like GetNetworkExitInfo, but runs the check, under a token that has no
// time limit.
ternwick::exitcheck::NetworkExitInfo GUIApp::CheckNetworkExit() const {
  return ternwick::exitcheck::networkExitCheckWithContext(Context::Background());
}

Result<NetworkExitIdentityInfo> GUIApp::GetNetworkExitIdentity() {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->identity(limited(kIdentityLimit)));
}

Result<NetworkExitIdentityInfo> GUIApp::LoginNetworkExit(const NetworkExitLoginRequest& request) {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->login(limited(kLoginLimit), request));
}

Result<NetworkExitIdentityInfo> GUIApp::RefreshNetworkExitIdentity() {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->refreshIdentity(limited(kRefreshLimit)));
}

Error GUIApp::LogoutNetworkExit() {
  if (!networkExit_) return unsupported();
  std::string movedAside;
  const Error err = networkExit_->logout(limited(kCommandLimit), &movedAside);
  // Looked at before the error is returned, so the user learns where the file went even if the
  // sign-out failed afterwards.
  if (!movedAside.empty()) {
    emitLog("warn", Sprintf("The network exit's state file was damaged; it was moved to %s and the exit is signed out",
                            movedAside));
  }
  return asCode(err);
}

Result<std::string> GUIApp::StartNetworkExit(const std::string& scope, bool resume_on_launch) {
  if (!networkExit_) return unsupported();
  // The page chooses only the resume setting here. The IPv6 choice goes in as nullopt, meaning not
  // given, which is different from off.
  return asCode(networkExit_->startWithPreferences(limited(kCommandLimit), scope, resume_on_launch, std::nullopt));
}

Error GUIApp::StopNetworkExit() {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->stop(limited(kCommandLimit)));
}

Error GUIApp::SetNetworkExitIPv6(bool enabled) {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->setIPv6(limited(kCommandLimit), enabled));
}

Error GUIApp::SetNetworkExitResumeOnLaunch(bool enabled) {
  if (!networkExit_) return unsupported();
  return asCode(networkExit_->setResume(limited(kCommandLimit), enabled));
}

// Settles the path first, then reads the diagnostics, then writes. A cancelled dialog therefore
// reads nothing, and a failed read writes nothing.
Result<std::string> GUIApp::ExportNetworkExitDiagnostics(const std::string& given) {
  if (!networkExit_) return unsupported();
  std::string path = given;
  std::function<Result<std::string>()> save_dialog;
  {
    // The callback is copied under the lock and called after its release. A dialog can stay open
    // for long, and holding mu_ would block whoever needs it exclusively.
    std::shared_lock<SharedMutex> lock(mu_);
    save_dialog = fileDialogs_.SaveExitDiagnostics;
  }
  if (path.empty() && save_dialog) {
    Result<std::string> chosen = save_dialog();
    // A dialog that fails gets this code. A cancelled one succeeds with an empty path and falls
    // through to the invalid options below.
    if (!chosen.ok()) return ternwick::exit::CodeError(ternwick::exit::kCredentialUnavailable);
    path = *chosen;
  }
  if (path.empty()) return ternwick::exit::CodeError(ternwick::exit::kInvalidOptions);
  Result<std::string> text = networkExit_->diagnostics(Context::Background());
  if (!text.ok()) return asCode(text.error());
  // Replaced in one step, readable by the owner only: the path may name an existing file.
  if (WriteFileAtomic(path, *text, 0600)) return ternwick::exit::CodeError(ternwick::exit::kCredentialUnavailable);
  return path;
}

// Starts the watch thread once, then the host's lifecycle. A second call returns early while the
// thread is joinable, so startLifecycle is not repeated either.
void GUIApp::startNetworkExitLifecycle() {
  if (!networkExit_) return;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    // Both tests are made under the exclusive lock that also covers the thread's creation, so two
    // callers cannot both start one. closed_ is needed as well, since a thread that has been
    // joined is no longer joinable.
    if (exitWatchThread_.joinable() || closed_) return;  // once per controller
    exitWatchThread_ = std::thread([this] { watchNetworkExit(); });
  }
  // Called with mu_ released, because the watch callback takes the same lock.
  networkExit_->startLifecycle();
}

void GUIApp::watchNetworkExit() {
  if (!networkExit_) return;
  networkExit_->watch([this] {
    std::function<void(const NetworkExitSnapshot&)> emitter;
    {
      // Copied out so that the emitter runs without mu_ and may itself call methods that lock it,
      // such as setNetworkExitEmitter.
      std::shared_lock<SharedMutex> lock(mu_);
      emitter = exitStateEmitter_;
    }
    // The host's view, with its overlays, rather than the raw event.
    if (emitter) emitter(networkExit_->snapshot());
  });
}

// An empty function switches the sending off. A watch callback that has already copied the old
// emitter may still call it once after this returns.
void GUIApp::setNetworkExitEmitter(std::function<void(const NetworkExitSnapshot&)> emitter) {
  std::unique_lock<SharedMutex> lock(mu_);
  exitStateEmitter_ = std::move(emitter);
}

}  // namespace velora
