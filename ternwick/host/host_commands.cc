// The user's commands: sign in, refresh on command, start, stop, sign out.
#include <span>

#include "internal/vpncore/secure_bytes.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/device_identity.h"
#include "ternwick/host/network_exit_host.h"
#include "ternwick/host/runtime_providers.h"

namespace velora::ternwick::host {
namespace {

using namespace std::chrono_literals;

// Cuts white space at both ends and keeps it inside: for "  a b\t" first is 2 and last is 4, so
// three characters from index 2 give "a b". Text of white space alone gives "".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Runs `fn` when the command returns.
struct onReturn {
  std::function<void()> fn;
  ~onReturn() { fn(); }
};

// The sign-in's secrets leave memory as soon as their step is done.
void wipeText(std::string& text) {
  // The wipe has to come before clear(): clear() sets the size to 0, and the span would then cover
  // nothing while the old bytes stayed in the buffer.
  vpncore::Wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Closes an acquired path when the command returns.
struct pathCloser {
  std::shared_ptr<exit::NetworkPath> path;
  ~pathCloser() {
    if (path) (void)path->Close();
  }
};

}  // namespace

// Reports each failure to stop, a deadline that ran out included, as kClosed, so callers can't
// tell the causes apart.
Error networkExitHost::stopRuntime(const Ctx& ctx) {
  if (runtime_->Stop(ctx, kUserStopped)) return exitcodes::kClosed;
  return Error();
}

// Replaces the stored identity by signing in, registering the device and installing the result.
// The install is the last step, so a rejected password or a failed registration leaves the
// previous identity in the store, though its run is stopped and its intent is already cleared.
Result<NetworkExitIdentityInfo> networkExitHost::login(const Ctx& caller, const NetworkExitLoginRequest& request) {
  std::lock_guard<std::mutex> commands(commands_);
  if (closing_) return exitcodes::kClosed;
  auto [ctx, done] = operation(caller);
  // Locals go in reverse order: the path closer below closes its path first, then this ends the
  // operation, and commands_ is released last.
  const onReturn endOperation{done};
  // Cleared before the stop, because the supervision would otherwise see the stopped runtime and
  // schedule a restart.
  wanted_ = false;

  auto origin = accountapi::canonicalExitOrigin(request.APIBase);
  if (!origin.ok()) return origin.error();
  if (Error err = stopRuntime(Context::WithTimeout(ctx, 2s))) return err;

  auto stored = store_->read(ctx);
  if (stored.ok()) {
    const state::exitIdentityRecord& previous = *stored->state.Identity;
    // Turns off both the request to run and the resume at launch, so a sign-in that fails further
    // down doesn't bring the old identity back at the next launch.
    if (Error err = store_->setIntent(ctx, previous.key(), false, false)) return err;
  } else if (!stored.error().Is(exitcodes::kIdentityRequired)) {
    return stored.error();
  }

  auto hardware = hardware_(ctx);
  if (!hardware.ok()) return exitcodes::kIdentityRequired;
  auto path = network_->Acquire(ctx);
  if (!path.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  pathCloser closer{*path};

  const accountapi::networkExitAPI api = accountAPI(*origin);
  const accountapi::SocketDial dial = dialOver(*path);
  NetworkExitLoginRequest signIn = request;
  signIn.APIBase = *origin;
  auto grant = api.login(ctx, dial, signIn);
  // Wiped before the grant is checked, so that a failed sign-in drops the password too; the token
  // below follows the same order.
  wipeText(signIn.Password);
  if (!grant.ok()) return grant.error();
  auto config = api.registerDevice(ctx, dial, request.DeviceName, grant->Token, *hardware);
  wipeText(grant->Token);
  if (!config.ok()) return config.error();
  // Worked out before anything is stored: a configuration without a usable control URL ends the
  // sign-in here.
  auto control = config->controlURL(now());
  if (!control.ok()) return control.error();

  state::exitIdentityRecord record;
  record.AccountLabel = trimmed(request.Account);
  record.APIBase = *origin;
  record.OwnerID = grant->Owner;
  record.DeviceID = config->Device;
  record.HardwareID = *hardware;
  record.ControlURL = *control;
  record.ExpiresAt = config->Expires;
  const state::exitCredentialBundle bundle{*origin,        grant->Owner, config->Device, *hardware,
                                           config->SSTPToken, config->RefreshToken};
  if (Error err = store_->install(ctx, "", false, record, bundle)) return err;
  return store_->info(ctx);
}

Result<NetworkExitIdentityInfo> networkExitHost::refreshIdentity(const Ctx& caller) {
  std::lock_guard<std::mutex> commands(commands_);
  if (closing_) return exitcodes::kClosed;
  auto [ctx, done] = operation(caller);
  const onReturn endOperation{done};

  const std::string state = runtime_->Snapshot().State;
  // Refresh replaces the stored token. A run still holding the old one would get kIdentityConflict
  // from its own Refresh, so the command is refused in states other than these three.
  if (state != exit::kStateOff && state != exit::kStateUnavailable && state != exit::kStateAuthRequired) {
    return exitcodes::kAlreadyRunning;
  }
  auto stored = store_->read(ctx);
  if (!stored.ok()) return stored.error();
  auto path = network_->Acquire(ctx);
  if (!path.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  pathCloser closer{*path};
  auto grant = Refresh(ctx, deviceIdentityOf(*stored->state.Identity), stored->bundle.SSTP, *path);
  if (!grant.ok()) return grant.error();
  return store_->info(ctx);
}

// Records the wish to run in the store first and starts the runtime second. The checks before
// beginRun leave the store untouched when they fail.
Result<std::string> networkExitHost::startWithPreferences(const Ctx& ctx, const std::string& scope,
                                                          std::optional<bool> resumeOnLaunch,
                                                          std::optional<bool> enableIPv6) {
  std::lock_guard<std::mutex> commands(commands_);
  if (closing_) return exitcodes::kClosed;
  if (scope != exit::kScopePlatformPool) return exitcodes::kInvalidOptions;
  if (!sessions_) return exitcodes::kProtocolUnavailable;
  if (suspended_) return exitcodes::kPhysicalNetworkUnavailable;

  auto stored = store_->beginRun(ctx, enableIPv6, resumeOnLaunch);
  if (!stored.ok()) return stored.error();
  const std::string key = stored->Identity->key();
  // Key and wish are set before Start, since recoverWanted compares the active key with the stored
  // one before it restarts a run.
  setActiveKey(key);
  wanted_ = true;

  exit::StartOptions options;
  options.EnableIPv6 = stored->EnableIPv6;
  options.IdentityKey = key;
  options.Scope = scope;
  auto run = runtime_->Start(ctx_, options);  // under the host's token: the run outlives the call
  if (!run.ok()) {
    // Takes the wish back in memory and in the store; otherwise the supervision would keep
    // retrying a start that the caller was told had failed. The resume preference stays as stored.
    wanted_ = false;
    (void)store_->setIntent(ctx, key, false, stored->ResumeOnLaunch);
    return run.error();
  }
  return run;
}

// Drops the wish to run but keeps the resume preference. The caller holds commands_, so no start
// can slip between the read and the write. Without an identity there is no intent to clear.
Error networkExitHost::clearWanted(const Ctx& ctx) {
  wanted_ = false;
  auto stored = store_->metadata(ctx);
  if (!stored.ok()) return stored.error();
  if (!stored->Identity) return Error();
  return store_->setIntent(ctx, stored->Identity->key(), false, stored->ResumeOnLaunch);
}

Error networkExitHost::stop(const Ctx& ctx) {
  // Both steps come before the lock: a sign-in may hold commands_ during a slow request, and
  // cancelling it is what lets this command in soon. A start that held the lock may set wanted_
  // again, so clearWanted resets it under the lock.
  wanted_ = false;
  cancelPending();
  std::lock_guard<std::mutex> commands(commands_);
  // A store failure is kept for later and doesn't prevent the stop; if the stop fails as well, its
  // error is the one returned.
  const Error cleared = clearWanted(ctx);
  if (Error err = stopRuntime(ctx)) return err;
  return cleared;
}

Error networkExitHost::logout(const Ctx& ctx, std::string* movedAside) {
  wanted_ = false;
  cancelPending();
  std::lock_guard<std::mutex> commands(commands_);
  // The identity is removed only once the runtime has stopped; a failed stop leaves the store as
  // it was.
  if (Error err = stopRuntime(ctx)) return err;
  auto outcome = store_->logout(ctx);
  if (!outcome.ok()) return outcome.error();
  if (movedAside) *movedAside = outcome->damagedMovedTo;
  return Error();
}

}  // namespace velora::ternwick::host
