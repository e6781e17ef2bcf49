/*
 * Brings the routes on one tunnel adapter in line with a requested list, recording each addition
 * in a journal file before the system is touched. Start checks the adapter, takes the lock and
 * writes a journal without routes; Apply then removes stale routes, checks for conflicts and adds
 * what is missing. Stop and Recover both end in cleanup, which withdraws the journaled routes and
 * deletes the file. Deletions go through remove, which reads the row again and checks who owns it
 * first. The private helpers use state_ without locking, so their caller must already hold mu_.
 */
#include "desktop/network/routesync/route_sync_manager.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_linux_tables.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/os_random.h"

namespace velora {

namespace {

using SteadyClock = std::chrono::steady_clock;

const Error kErrNotActive = Error::New("route session is not active");

constexpr const char* kDefaultPlatform = kRouteSyncHostPlatform;

// Has three outcomes: true for absent, false with *other unset for present, and false with *other
// set when the path could not be inspected. symlink_status does not follow links, so a dangling
// link counts as present.
bool journalMissing(const std::string& path, Error* other) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  // The type is tested before ec because a missing path may also set ec, and that is an answer
  // here, not a failure.
  if (st.type() == std::filesystem::file_type::not_found) return true;
  if (ec) *other = Error::New("inspect route journal " + path + ": " + ec.message());
  return false;
}

// Writes the high half of each byte first, so 0x0f gives "0f" and 16 bytes always give 32
// characters.
std::string lowerHex(const std::array<uint8_t, 16>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The address part of "address/bits" in canonical text, or "" when it does not read.
std::string addressOf(const std::string& prefix_text) {
  std::optional<IPAddr> a = ParseIP(prefix_text.substr(0, prefix_text.find('/')));
  return a ? FormatIP(*a) : "";
}

Error joinWith(Error first, const Error& second) {
  if (!first) return second;
  if (!second) return first;
  return Error::Join({first, second});
}

}  // namespace

// config_ is declared before deviceID_, so it reads device_id before the move empties it; swapping
// those members would break that. configured_ is also true for a disabled section that names a URL
// or state file, which lets Recover clean up after synchronization was switched off.
RouteSyncManager::RouteSyncManager(const RouteSyncConfig& section, std::string device_id)
    : platform(kDefaultPlatform),
      runner(std::make_shared<gatewayExecRunner>()),
      interfaces(inspectRouteSyncInterfaces),
      privileged(gatewayPlatformPrivileged),
      save(writeRouteSyncState),
      randomOwner([](std::array<uint8_t, 16>* out) { return OsRandomBytes(out->data(), out->size()); }),
      config_(normalizedRouteSyncConfig(section, device_id)),
      deviceID_(std::move(device_id)),
      configured_(section.Enabled || !section.ControlURL.empty() || !section.StateFile.empty()) {
  // Reads platform when called, not when built, so a platform set after construction is respected.
  bootID = [this](const Ctx&) -> Result<std::string> {
    if (platform == "linux") return routeSyncLinuxBootID();
    return Error::New("no boot identity for platform " + platform);
  };
}

std::optional<routeSyncState> RouteSyncManager::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void RouteSyncManager::logTiming(const std::string& label, SteadyClock::time_point start) const {
  if (timing) timing(label, start);
}

// Returns "" for a prefix that is not journaled, which callers tell apart from the pending and
// created marks.
std::string RouteSyncManager::statusOf(const std::string& prefix) const {
  if (!state_) return "";
  auto it = state_->Routes.find(prefix);
  return it == state_->Routes.end() ? "" : it->second;
}

Error RouteSyncManager::validateConfig() const {
  // The OS route layer is the build's own (route_sync_os_layer_linux.cc, _win.cc).
  if (platform != kRouteSyncHostPlatform) {
    return Error::New("unsupported route synchronization platform");
  }
  // The explicit length 5 keeps the NUL character in the set; without it the string would end
  // there and CR and LF would be lost too.
  if (deviceID_.empty() || deviceID_.size() > 128 || deviceID_.find_first_of(std::string("/\\\0\r\n", 5)) != std::string::npos) {
    return Error::New("route synchronization requires a device identity");
  }
  if (!routeSyncCleanAbsolutePath(config_.StateFile, platform)) {
    return Error::New("route journal requires a canonical absolute path");
  }
  // A hook that was never set counts as lacking privilege.
  if (!privileged || !privileged()) {
    return Error::New("route synchronization requires an elevated administrator or root identity");
  }
  return {};
}

// Does nothing when the lock is already held. lock_ is assigned only after the access check
// passes, so a valid lock_ means that every step succeeded. The lock is a separate file beside the
// journal, d.json.lock for d.json.
Error RouteSyncManager::takeLock() {
  if (lock_.valid()) return {};
  if (Error err = routeSyncStateDirectory(config_.StateFile)) return err;
  Result<PrivateFile> file = lockGatewayFile(config_.StateFile + ".lock", false);
  if (!file.ok()) return Errorf("advanced state is in use: %w", file.error());
  if (Error err = advancedCheckFileAccess(*file, 0)) return err;
  lock_ = std::move(*file);
  return {};
}

// Does nothing when no lock is held, so any exit path may call it.
void RouteSyncManager::unlock() {
  if (!lock_.valid()) return;
  unlockGatewayFile(lock_);
  lock_.Close();
}

Error RouteSyncManager::Recover() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!configured_) return {};
  if (active_) return Error::New("cannot recover an active route session");
  // A kill during a journal write leaves its temporary file; the next start takes it
  // away (a failure to does not stop the recovery).
  (void)RemoveAtomicWriteLeftovers(config_.StateFile);
  Error other;
  // With no journal there is nothing to undo, so recovery succeeds here without needing privilege
  // or the lock.
  if (journalMissing(config_.StateFile, &other)) return {};
  if (other) return other;
  if (Error err = validateConfig()) return err;
  if (Error err = takeLock()) return err;
  // The steps run in a lambda so that each of their early returns still reaches the unlock below.
  Error result = [&]() -> Error {
    Result<routeSyncState> record = readRouteSyncState(config_.StateFile);
    if (!record.ok()) return record.error();
    // Checked before any route is touched, since acting on another device's record could delete
    // routes that this one did not create.
    if (record->DeviceID != deviceID_ || record->Platform != platform || record->StateFile != config_.StateFile) {
      return Error::New("route journal belongs to another device, platform, or path");
    }
    // remove works on state_, so the record must be in place before cleanup. If cleanup fails,
    // state_ and the journal both stay, and a later Stop can try again.
    state_ = std::move(*record);
    return cleanup(Context::WithTimeout(Context::Background(), std::chrono::seconds(15)));
  }();
  unlock();
  return result;
}

Error RouteSyncManager::Start(const std::string& adapter, const std::string& vpn_ipv4,
                              const std::vector<std::string>& protected_addrs) {
  std::lock_guard<std::mutex> guard(mu_);
  // A disabled section reports success but opens no session, so a later Apply with a live context
  // answers that the session is not active.
  if (!config_.Enabled) return {};
  if (stopped_ || active_) return Error::New("route manager requires a fresh inactive session");
  if (Error err = validateConfig()) return err;
  std::optional<IPAddr> vpn = ParseIP(vpn_ipv4);
  if (!routeSyncInterfaceName(adapter) || !vpn || !vpn->is4 || !IsGlobalUnicast(*vpn) || FormatIP(*vpn) != vpn_ipv4) {
    return Error::New("route session requires an actual TUN and negotiated IPv4 address");
  }
  Result<std::vector<routeSyncInterface>> snapshot = interfaces();
  if (!snapshot.ok()) return snapshot.error();
  // Zero stands for "not found". The adapter must be up, carry the exact name and own the VPN
  // address, or index stays 0 and Start refuses.
  int64_t index = 0;
  for (const routeSyncInterface& iface : *snapshot) {
    if (iface.Name != adapter || !iface.Up) continue;
    for (const std::string& address : iface.Addresses) {
      if (addressOf(address) == vpn_ipv4) index = iface.Index;
    }
  }
  if (index <= 0) return Error::New("route session TUN does not own the negotiated VPN address");
  std::vector<IPAddr> guarded;
  for (const std::string& text : protected_addrs) {
    std::optional<IPAddr> a = ParseIP(text);
    if (!a) return Error::New("invalid protected transport address");
    guarded.push_back(*a);
  }
  // An interface index means something only within one boot, so the boot identity is journaled
  // beside it and an empty one is refused.
  Result<std::string> boot = bootID(Context::Background());
  if (!boot.ok()) return Errorf("cannot establish interface boot identity: %w", boot.error());
  if (boot->empty()) return Errorf("cannot establish interface boot identity: %w", Error::New("empty boot identity"));
  // The lock comes before the look at the journal; otherwise two processes could both find none
  // and both start.
  if (Error err = takeLock()) return err;
  Error other;
  // A path that could not be inspected is refused here too, as only a proven absence lets a new
  // session begin.
  if (!journalMissing(config_.StateFile, &other)) {
    unlock();
    return Error::New("route journal exists; recover it before starting a new session");
  }
  std::array<uint8_t, 16> owner{};
  if (Error err = randomOwner(&owner)) {
    unlock();
    return err;
  }
  routeSyncState record;
  record.Owner = lowerHex(owner);
  record.DeviceID = deviceID_;
  record.Platform = platform;
  record.StateFile = config_.StateFile;
  record.BootID = *boot;
  record.TUN = adapter;
  record.IfIndex = index;
  record.VPNIP = vpn_ipv4;
  record.Metric = routeSyncMetric(platform, owner);
  // An unusable localIPv6, such as an IPv4-mapped or zoned address, is left out and does not fail
  // the session. VPNIPv6 then stays empty and sameInterface asks for no IPv6 address.
  if (std::optional<IPAddr> v6 = ParseIP(localIPv6);
      v6 && !v6->is4 && !v6->Is4In6() && v6->zone.empty() && IsGlobalUnicast(*v6)) {
    record.VPNIPv6 = FormatIP(*v6);
  }
  // The journal reaches the disk before active_ is set, so no Apply can change a route without a
  // record to recover from.
  if (Error err = save(config_.StateFile, record)) {
    unlock();
    return err;
  }
  state_ = std::move(record);
  protected_ = std::move(guarded);
  active_ = true;
  return {};
}

Error RouteSyncManager::Apply(const Ctx& ctx, const std::vector<std::string>& prefixes) {
  std::lock_guard<std::mutex> guard(mu_);
  Error result;
  // An ended context skips the whole grant and goes to the withdrawal at the end of the method.
  if (ctx->Done()) {
    result = ctx->Err();
  } else if (!active_ || stopped_ || !state_ || !lock_.valid()) {
    return kErrNotActive;
  } else {
    // These live outside the lambda so that, whichever way it returns, the earlier runner is put
    // back and the worker is closed.
    std::shared_ptr<gatewayRunner> previous;
    std::function<Error()> close;
    std::vector<std::string> touched;
    result = [&]() -> Error {
      Result<std::vector<routeSyncPrefix>> wanted = routeSyncPrefixes(prefixes);
      // An invalid list is never applied in part: the routes already granted are withdrawn as
      // well.
      if (!wanted.ok()) return joinWith(wanted.error(), withdrawAll(ctx));
      auto hook = applyRunner;
      Result<std::optional<routeSyncApplyRunner>> worker =
          hook ? hook(ctx, *wanted) : Result<std::optional<routeSyncApplyRunner>>(newWindowsApplyRunner(ctx, *wanted));
      {
        if (!worker.ok()) return worker.error();
        if (*worker && (*worker)->runner) {
          previous = runner;
          runner = (*worker)->runner;
          close = (*worker)->close;
        }
      }
      auto restore = [&] {
        // The exchange clears previous, so the second restore after the lambda does nothing.
        if (previous) runner = std::exchange(previous, nullptr);
      };
      // Stale routes go first; if any cannot be removed nothing is added.
      std::set<std::string> keep;
      for (const routeSyncPrefix& p : *wanted) keep.insert(p.text);
      std::vector<Error> stale;
      std::vector<std::string> journaled;
      // The keys are copied because remove erases from state_->Routes, which would invalidate an
      // iterator over it.
      for (const auto& [text, status] : state_->Routes) journaled.push_back(text);
      for (const std::string& text : journaled) {
        if (!keep.count(text)) stale.push_back(remove(ctx, text));
      }
      if (Error err = Error::Join(stale)) return err;
      if (wanted->empty()) return {};
      const auto preflight_start = SteadyClock::now();
      Error pre = preflight(ctx, *wanted);
      logTiming("route_grant_preflight", preflight_start);
      if (pre) {
        // The withdrawal must run on the ordinary runner, not on the one made for this call.
        restore();
        return joinWith(pre, withdrawAll(ctx));
      }
      Error failed = [&]() -> Error {
        for (const routeSyncPrefix& p : *wanted) {
          const std::string status = statusOf(p.text);
          // A created route is left alone, which makes repeating a list cheap. A pending one has
          // an unknown outcome, so it is reported and not added a second time.
          if (status == kRouteSyncCreated) continue;
          if (!status.empty()) return Errorf("route %s has an unresolved pending operation", p.text);
          if (ctx->Done()) return ctx->Err();
          // The pending mark is saved before the command runs. If the process dies in between,
          // recovery finds an entry to check; in the other order it would miss a route that
          // exists.
          state_->Routes[p.text] = kRouteSyncPending;
          auto step = SteadyClock::now();
          Error saved = save(config_.StateFile, *state_);
          logTiming("route_grant_journal", step);
          if (saved) {
            state_->Routes.erase(p.text);
            return saved;
          }
          // Recorded before the command, since a command that reports failure may still have
          // changed the table. Unwinding reads the real row and copes with both cases.
          touched.push_back(p.text);
          if (ctx->Done()) return ctx->Err();
          step = SteadyClock::now();
          CommandOutput out = runner->Run(ctx, routeCommand(p.text, false));
          logTiming("route_grant_mutation", step);
          if (out.error) return out.error;
          step = SteadyClock::now();
          Result<routeSyncOSRoute> row = exact(ctx, p.text);
          logTiming("route_grant_postverify", step);
          // A successful exit is not proof; the row must read back as owned before it is marked
          // created.
          if (!row.ok() || !ownedRow(*row)) {
            return joinWith(row.ok() ? Error() : row.error(),
                            Errorf("route %s installation could not be verified", p.text));
          }
          state_->Routes[p.text] = kRouteSyncCreated;
          step = SteadyClock::now();
          saved = save(config_.StateFile, *state_);
          logTiming("route_grant_journal", step);
          // The route exists by now, but it is in touched, so the unwind removes it again.
          if (saved) return saved;
        }
        if (ctx->Done()) return ctx->Err();
        return {};
      }();
      if (!failed) return {};
      // Unwind what this call added; routes created by earlier calls stay.
      restore();
      // With the context ended, the block at the end of Apply withdraws every journaled route, so
      // a partial unwind is not needed.
      if (ctx->Done()) return failed;
      // The unwind has its own 10 second limit, so a caller's deadline that expires meanwhile
      // cannot cut it short.
      const Ctx unwind = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      std::vector<Error> errors{failed};
      for (auto it = touched.rbegin(); it != touched.rend(); ++it) errors.push_back(remove(unwind, *it));
      return Error::Join(errors);
    }();
    // The runner is put back before close, so the withdrawal below does not go through a closed
    // worker.
    if (previous) runner = std::exchange(previous, nullptr);
    if (close) result = joinWith(result, close());
  }
  if (ctx->Done() && active_ && state_) {
    const Ctx fresh = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    const Error ctx_err = ctx->Err();
    // Keeps the context error from appearing twice when result already carries it.
    if (!result.Is(ctx_err)) result = joinWith(result, ctx_err);
    result = joinWith(result, withdrawAll(fresh));
  }
  return result;
}

// Succeeds only once the route is absent and the journal is saved without it. If the system no
// longer has the route, only the entry is dropped, so a pending mark whose add never took effect
// clears itself.
Error RouteSyncManager::remove(const Ctx& ctx, const std::string& prefix) {
  if (ctx->Done()) return ctx->Err();
  Result<routeSyncOSRoute> row = exact(ctx, prefix);
  if (!row.ok()) return row.error();
  if (row->Exists) {
    if (Error err = sameInterface(ctx)) return err;
    // A row that no longer matches the record is left in place, together with its entry.
    if (!ownedRow(*row)) return Errorf("route %s was changed by another owner; retaining it and its journal", prefix);
    if (ctx->Done()) return ctx->Err();
    CommandOutput out = runner->Run(ctx, routeCommand(prefix, true));
    if (out.error) return out.error;
    Result<routeSyncOSRoute> again = exact(ctx, prefix);
    if (!again.ok()) return again.error();
    if (again->Exists) return Errorf("route %s still exists after removal; journal retained", prefix);
  }
  const std::string old = statusOf(prefix);
  state_->Routes.erase(prefix);
  if (Error err = save(config_.StateFile, *state_)) {
    // Puts the entry back so that memory still agrees with the file on disk.
    state_->Routes[prefix] = old;
    return err;
  }
  return {};
}

// Guards deletion: name, index and addresses must all match the record, because an adapter
// recreated under the same name is not the one the routes were added to.
Error RouteSyncManager::sameInterface(const Ctx& ctx) {
  Result<std::string> boot = bootID(ctx);
  if (!boot.ok()) return boot.error();
  if (*boot != state_->BootID) return Error::New("route session boot identity changed; retaining ambiguous routes");
  Result<std::vector<routeSyncInterface>> snapshot = interfaces();
  if (!snapshot.ok()) return snapshot.error();
  for (const routeSyncInterface& iface : *snapshot) {
    if (iface.Name != state_->TUN || iface.Index != state_->IfIndex || !iface.Up) continue;
    bool v4 = false;
    bool v6 = state_->VPNIPv6.empty();
    for (const std::string& address : iface.Addresses) {
      const std::string a = addressOf(address);
      v4 = v4 || a == state_->VPNIP;
      v6 = v6 || a == state_->VPNIPv6;
    }
    if (v4 && v6) return {};
  }
  return Error::New("route session interface identity changed; retaining ambiguous routes");
}

// Goes on past a failure so that one stuck route does not keep the others. Unlike cleanup, it
// leaves the journal file and state_ in place for further Apply calls.
Error RouteSyncManager::withdrawAll(const Ctx& ctx) {
  std::vector<std::string> journaled;
  for (const auto& [text, status] : state_->Routes) journaled.push_back(text);
  std::vector<Error> errors;
  for (const std::string& text : journaled) errors.push_back(remove(ctx, text));
  return Error::Join(errors);
}

Error RouteSyncManager::cleanup(const Ctx& ctx) {
  std::vector<std::string> journaled;
  for (const auto& [text, status] : state_->Routes) journaled.push_back(text);
  std::vector<Error> errors;
  for (const std::string& text : journaled) errors.push_back(remove(ctx, text));
  // The journal is deleted only when every route is gone, as it is the only record of those that
  // remain.
  if (Error err = Error::Join(errors)) return err;
  std::error_code ec;
  std::filesystem::remove(config_.StateFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New("remove route journal " + config_.StateFile + ": " + ec.message());
  }
  state_.reset();
  return {};
}

Error RouteSyncManager::Stop() {
  std::lock_guard<std::mutex> guard(mu_);
  // Both flags change before any step that can fail, so even a failed Stop ends the session for
  // Apply and Start.
  active_ = false;
  stopped_ = true;
  if (!state_) {
    unlock();
    return {};
  }
  // Reached when an earlier Recover or Stop failed and released the lock but kept state_. The
  // journal may have changed since, so its owner must still match before cleanup acts on the older
  // copy in memory.
  if (!lock_.valid()) {
    if (Error err = takeLock()) return err;
    Result<routeSyncState> disk = readRouteSyncState(config_.StateFile);
    if (!disk.ok() || disk->Owner != state_->Owner) {
      unlock();
      return joinWith(disk.ok() ? Error() : disk.error(), Error::New("route journal ownership changed"));
    }
  }
  Error result = cleanup(Context::WithTimeout(Context::Background(), std::chrono::seconds(15)));
  unlock();
  return result;
}

}  // namespace velora
