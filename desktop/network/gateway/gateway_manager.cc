/*
 * Takes a LAN gateway through recovery, start and stop, and judges its packets by the journal
 * record it holds meanwhile. A start that finds no gateway running recovers first, then builds a
 * record, saves it, and lets a backend change the system, saving again as phases pass. A failure
 * before the first save only forgets the record; a later one goes through the clean-up that
 * stopping and recovery also use. The packet paths read that record, the scope compiled from it
 * and the service policy under mu_, so they wait while a start or stop is at work. The Locked
 * methods defined here run with mu_ held.
 */
#include "desktop/network/gateway/gateway_manager.h"

#include <cstdio>

#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/build_platform.h"

#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_interfaces.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/os_random.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

// Draws the token that marks one start's record: eight random bytes become sixteen lowercase hex
// digits, so 0x0a gives "0a". Stop and Health compare it to tell this start's record from a later
// one's.
Result<std::string> RandomOwner() {
  uint8_t bytes[8];
  if (Error err = OsRandomBytes(bytes, sizeof bytes)) return err;
  std::string out;
  // Two digits and the terminating NUL; a byte never needs more.
  char hex[3];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

bool IsServiceModeName(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

}  // namespace

const char* gatewayBuildPlatform() { return kBuildPlatform; }

// service_route_ reads options_, not the moved-from parameter, which works because options_ is
// declared before it in the class. Both config_ and configured_ are derived from the raw section.
GatewayManager::GatewayManager(const GatewayConfig& section, gatewayManagerOptions options)
    : config_(normalizedGatewayConfig(section)),
      configured_(gatewaySectionConfigured(section)),
      options_(std::move(options)),
      service_route_(options_.service_route ? options_.service_route : gatewayServiceRouteAllowed) {
  if (!options_.runner) options_.runner = std::make_shared<gatewayExecRunner>();
  if (options_.platform.empty()) options_.platform = gatewayBuildPlatform();
  if (!options_.inspect) options_.inspect = inspectGatewayInterfaces;
  if (!options_.save) options_.save = writeGatewayState;
  if (!options_.interface_index) options_.interface_index = gatewayInterfaceIndex;
  if (options_.forwarding_lock_path.empty()) options_.forwarding_lock_path = advancedForwardingLockPath();
  if (!options_.owner) options_.owner = RandomOwner;
}

GatewayManager::~GatewayManager() = default;

bool GatewayManager::serviceMode() const { return IsServiceModeName(config_.Mode); }

// The one place where the record is replaced, so that the packet scope and the cached route
// answers change with it; an old scope would judge packets by addresses that no longer apply. No
// record gives an empty scope.
void GatewayManager::AdoptLocked(std::optional<gatewayState> state) {
  state_ = std::move(state);
  scope_ = state_ ? compileGatewayPacketScope(state_->spec) : gatewayPacketScope{};
  service_route_.clear();
}

// Needs a held record, since it dereferences state_ unchecked.
Error GatewayManager::SaveLocked() { return options_.save(config_.StateFile, *state_); }

// Releases in the reverse order of taking. Each lock is tested on its own, so a start that failed
// between the two can release through here as well.
void GatewayManager::Unlock() {
  if (forwarding_lock_.valid()) unlockGatewayFile(forwarding_lock_);
  forwarding_lock_.Close();
  if (lock_.valid()) unlockGatewayFile(lock_);
  lock_.Close();
}

Error GatewayManager::LockState() {
  if (lock_.valid()) return {};
  auto file = lockGatewayFile(LockPath(), false);
  if (!file.ok()) return file.error();
  lock_ = std::move(*file);
  return {};
}

// A lock already held is kept as it is, whether shared or exclusive, whatever `exclusive` says
// now.
Error GatewayManager::LockForwarding(bool exclusive) {
  if (forwarding_lock_.valid()) return {};
  // The second argument asks for a shared lock, hence the negation.
  auto file = lockGatewayFile(options_.forwarding_lock_path, !exclusive);
  if (!file.ok()) return file.error();
  forwarding_lock_ = std::move(*file);
  return {};
}

Error GatewayManager::Recover() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::lock_guard lock(mu_);
  return RecoverLocked();
}

// Undoes what the journal on disk records, and does nothing when no section is configured or no
// journal exists. The journal is looked for before the state lock is taken, so the ordinary case
// needs no lock.
Error GatewayManager::RecoverLocked() {
  if (!configured_) return {};
  if (ready_) return Error::New("cannot recover an active gateway");
  // A kill during a journal write leaves its temporary file; the next start takes it
  // away (a failure to does not stop the recovery).
  (void)RemoveAtomicWriteLeftovers(config_.StateFile);
  auto present = gatewayStatePresent(config_.StateFile);
  if (!present.ok()) return present.error();
  if (!*present) return {};
  if (Error err = LockState()) return err;
  // Built only once the state lock is held; it frees both locks on every return below, also when
  // the clean-up fails, so that a later attempt can take them.
  struct Release {
    GatewayManager* m;
    ~Release() { m->Unlock(); }
  } release{this};
  // Read under the lock, so that no other manager honouring it is changing the journal meanwhile.
  auto record = readGatewayState(config_.StateFile);
  if (!record.ok()) return record.error();
  const GatewayConfig& saved = record->spec.config;
  if (record->spec.platform != options_.platform || saved.ID != config_.ID || saved.StateFile != config_.StateFile) {
    return Error::New("gateway journal belongs to a different platform, ID, or state path");
  }
  AdoptLocked(std::move(*record));
  // The saved mode and forwarding choice decide here, not config_: the settings may have changed
  // since the journal was written. A record that managed forwarding is undone under the exclusive
  // lock even if the section is now routed.
  if (state_->spec.config.Mode != "paired_services") {
    if (Error err = LockForwarding(state_->spec.config.ManageForwarding)) return err;
  }
  return CleanupLocked();
}

// Undoes a half-made start and still reports why it failed: with cause A and a failed clean-up B
// the text reads "A; cleanup: B".
Error GatewayManager::WithCleanup(Error cause) {
  Error cleanup = CleanupLocked();
  if (cleanup.ok()) return cause;
  return Errorf("%w; cleanup: %w", cause, cleanup);
}

// Undoes what the record lists, then deletes the journal. The locks stay with the caller, and
// without a record it succeeds at once.
Error GatewayManager::CleanupLocked() {
  ready_ = false;
  service_policy_.reset();
  service_lan_index_ = 0;
  if (!state_) return {};
  // The background context keeps a cancelled caller from cutting the undoing short. The backend
  // works on the held record itself and saves its progress through the callback.
  gatewayBackend backend(&*state_, options_.runner.get(), Context::Background(), [this] { return SaveLocked(); });
  const std::string& mode = state_->spec.config.Mode;
  Error err = (mode == "paired_services" || mode == "routed") ? backend.removeRoutes() : backend.remove();
  // Forwarding goes back only after the removal succeeded, and only if this gateway's record says
  // it was changed.
  if (err.ok() && state_->forwarding_changed) err = backend.restoreForwarding();
  if (err) {
    // The record stays in memory and on disk, so a later Stop or Recover can try again.
    state_->recorded_phase = "cleanup_failed";
    Error saved = SaveLocked();
    return saved.ok() ? err : Errorf("%w; save journal: %w", err, saved);
  }
  // The file goes first; if deleting it fails, the record in memory is kept too.
  if (Error removed = removeNetworkState(config_.StateFile)) return removed;
  AdoptLocked(std::nullopt);
  return {};
}

// Runs its checks from cheap to costly and makes no system change until the record is on disk.
Error GatewayManager::Start(const std::string& tun, const std::string& vpn_ip, const std::string& vpn_ipv6,
                            std::shared_ptr<const TunnelLog> log) {
  if (!config_.Enabled) return {};
  std::lock_guard lifecycle(lifecycle_mu_);
  std::lock_guard lock(mu_);
  if (!ready_) {
    if (Error err = RecoverLocked()) return err;
  }
  gatewaySpec spec{config_, options_.platform, tun, vpn_ip, vpn_ipv6};
  if (Error err = validateGatewaySpec(spec)) return err;
  if (ready_) {
    // A repeated start with the same interface and both addresses is a success; any difference
    // needs a Stop first, because rules and routes were made for the old values.
    if (state_ && state_->spec.tun == tun && state_->spec.vpn_ip == vpn_ip && state_->spec.vpn_ipv6 == vpn_ipv6) return {};
    return Error::New("stop the active gateway before changing the VPN interface");
  }
  if (config_.Mode == "paired_services") return StartPairedLocked(spec, std::move(log));
  // With no grants there is nothing to serve: the start succeeds but ready_ stays false, and the
  // service paths drop every packet.
  if (config_.Mode == "nat_services" && config_.ServiceGrants.empty()) return {};
  if (Error err = options_.inspect(spec)) return err;
  std::unique_ptr<gatewayServicePolicy> policy;
  // Built before any lock or change, so a bad grant needs no undoing. It becomes service_policy_
  // only once the gateway is active.
  if (config_.Mode == "nat_services") {
    auto built = gatewayServicePolicy::Create(config_.ServiceGrants, options_.clock);
    if (!built.ok()) return built.error();
    policy = std::move(*built);
  }
  if (Error err = LockState()) return err;
  StartLocks locks{this};
  // Looked at again under the state lock, because another process could have written a journal
  // after the recovery above let go of it.
  if (Error err = CheckNoJournalLocked()) return err;
  if (Error err = LockForwarding(config_.ManageForwarding)) return err;
  if (Error err = AdoptNewRecordLocked(spec)) return err;

  if (config_.Mode == "routed") {
    if (Error err = StartRoutedLocked()) return err;
    ready_ = locks.kept = true;
    return {};
  }
  gatewayBackend backend(&*state_, options_.runner.get(), Context::Background(), [this] { return SaveLocked(); });
  CommandOutput forwarding = backend.readForwarding();
  if (forwarding.error) {
    AdoptLocked(std::nullopt);
    return forwarding.error;
  }
  if (policy) {
    // An index of 0 means the interface was not found, and then every grant fails the route test
    // below. One target without a direct route refuses the whole start.
    service_lan_index_ = options_.interface_index(config_.LANInterface);
    for (const GatewayServiceGrant& grant : config_.ServiceGrants) {
      auto address = netaddr::ParseIPAddr(grant.Address);
      if (!address || !ServiceRouteAllowedLocked(*address)) {
        AdoptLocked(std::nullopt);
        service_lan_index_ = 0;
        return Errorf("gateway service target %s has no direct route through %s", grant.Address, config_.LANInterface);
      }
    }
  }
  // The command output ends in a newline: "1\n" becomes "1". Anything but "0" or "1" is refused,
  // since this value decides below whether forwarding is switched on.
  state_->forwarding_before = TrimmedString(forwarding.output);
  if (state_->forwarding_before != "0" && state_->forwarding_before != "1") {
    AdoptLocked(std::nullopt);
    return Error::New("unexpected IPv4 forwarding value");
  }
  if (state_->forwarding_before == "0" && !config_.ManageForwarding) {
    AdoptLocked(std::nullopt);
    return Error::New(
        "IPv4 forwarding is disabled; pre-enable it or explicitly set gateway.manage_forwarding on a dedicated gateway");
  }
  if (Error err = backend.preflight()) {
    AdoptLocked(std::nullopt);
    return err;
  }
  // From this save on, a killed process leaves a journal for the next recovery to work from.
  if (Error err = SaveLocked()) {
    AdoptLocked(std::nullopt);
    return err;
  }
  if (Error err = backend.install()) return WithCleanup(err);
  if (state_->forwarding_before == "0") {
    // The flag is saved before the switch is thrown. A kill in between makes recovery restore a
    // value that never changed; the other order could leave forwarding on with no record of it.
    state_->forwarding_changed = true;
    if (Error err = SaveLocked()) return WithCleanup(err);
    if (Error err = backend.setForwarding("1")) return WithCleanup(err);
  }
  state_->recorded_phase = "active";
  if (Error err = SaveLocked()) return WithCleanup(err);
  service_policy_ = std::move(policy);
  // Keeping the locks leaves them with the manager until Stop.
  ready_ = locks.kept = true;
  return {};
}

// A failed look at the file counts as a journal being there, so a doubtful state never lets a
// start go on.
Error GatewayManager::CheckNoJournalLocked() {
  auto present = gatewayStatePresent(config_.StateFile);
  if (!present.ok() || *present) return Error::New("gateway journal appeared during startup; recover before retrying");
  return {};
}

// The owner is drawn before anything is adopted, so a failure here leaves state_ as it was.
Error GatewayManager::AdoptNewRecordLocked(const gatewaySpec& spec) {
  auto owner = options_.owner();
  if (!owner.ok()) return owner.error();
  gatewayState record;
  record.owner = *owner;
  record.spec = spec;
  record.recorded_phase = "preparing";
  AdoptLocked(std::move(record));
  return {};
}

Error GatewayManager::StartRoutedLocked() {
  const uint32_t index = options_.interface_index(config_.LANInterface);
  gatewayBackend backend(&*state_, options_.runner.get(), Context::Background(), [this] { return SaveLocked(); });
  // Gathers any failure up to the first save, while no route has been added yet; such a failure
  // only needs the record and the index dropped.
  Error early;
  if (index == 0) {
    early = Error::New("cannot identify the routed LAN interface");
  } else {
    if (state_->spec.platform == "windows") early = backend.recordRoutedWindowsIdentity();
    if (early.ok()) early = backend.checkRoutedForwarding();
  }
  if (early.ok()) {
    service_lan_index_ = index;
    // A fixed value, not a reading. This start leaves forwarding_changed alone, and the clean-up
    // restores forwarding only under that flag.
    state_->forwarding_before = "0";
    early = SaveLocked();
  }
  if (early) {
    AdoptLocked(std::nullopt);
    service_lan_index_ = 0;
    return early;
  }
  if (Error err = backend.installRoutes()) return WithCleanup(err);
  state_->recorded_phase = "active";
  if (Error err = SaveLocked()) return WithCleanup(err);
  service_lan_index_ = index;  // the clean-up path clears it; a success keeps it
  return {};
}

Error GatewayManager::Stop(bool reset) {
  std::lock_guard lifecycle(lifecycle_mu_);
  StopPairedLocked(reset);  // only a paired gateway owes its visitors resets
  std::lock_guard lock(mu_);
  // Packets are refused from here on, even if a lock or the clean-up below fails.
  ready_ = false;
  service_policy_.reset();
  service_lan_index_ = 0;
  if (!state_) return {};
  struct Release {
    GatewayManager* m;
    ~Release() { m->Unlock(); }
  };
  // The locks are gone when an earlier clean-up failed and released them. Another manager may have
  // used the state file since, so the journal must still carry this record's owner before anything
  // is undone.
  if (!lock_.valid()) {
    if (Error err = LockState()) return err;
    auto saved = readGatewayState(config_.StateFile);
    Error refused = !saved.ok() ? saved.error()
                    : saved->owner != state_->owner ? Error::New("gateway journal ownership changed")
                                                    : Error();
    if (refused) {
      // The guard below does not exist yet, so this path unlocks by hand.
      Unlock();
      return refused;
    }
  }
  Release release{this};
  if (state_->spec.config.Mode != "paired_services") {
    // Does nothing if the lock is still held from the start; it matters on a retry after a failed
    // stop.
    if (Error err = LockForwarding(state_->spec.config.ManageForwarding)) return err;
  }
  return CleanupLocked();
}

bool GatewayManager::IsActive() {
  std::lock_guard lock(mu_);
  return ready_;
}

gatewayStatus GatewayManager::Status() {
  std::lock_guard lock(mu_);
  // Positional, so the values must follow the field order of gatewayStatus.
  gatewayStatus out{config_.Enabled, ready_, config_.StateFile, state_.has_value(), "", "", ""};
  if (state_) {
    out.phase = state_->recorded_phase;
    out.tun = state_->spec.tun;
    out.lan_interface = state_->spec.config.LANInterface;
  }
  return out;
}

std::optional<gatewayState> GatewayManager::journal() {
  std::lock_guard lock(mu_);
  return state_;
}

bool GatewayManager::ServiceRouteAllowedLocked(const netaddr::IPAddr& address) {
  if (!state_ || service_lan_index_ == 0) return false;
  return service_route_.allowed(service_lan_index_, address);
}

// The scope test comes first for every mode. Plain NAT needs no more, routed mode adds the on-link
// test, and the service modes add route and policy.
bool GatewayManager::AllowsPacketLocked(std::span<const uint8_t> packet) {
  if (!state_ || !gatewayPacketAllowed(ready_, packet, scope_)) return false;
  if (scope_.mode == gatewayMode::kRouted) {
    const netaddr::IPAddr destination = gatewayPacketDestination(packet);
    auto same = [&](const std::optional<netaddr::IPAddr>& a) {
      return a && a->is4 == destination.is4 && a->bytes == destination.bytes;
    };
    // The gateway's own tunnel addresses pass without the LAN route test, which they would not
    // meet.
    if (same(scope_.vpn_ip) || same(scope_.vpn_ipv6)) return true;
    return service_lan_index_ != 0 && service_route_.allowed(service_lan_index_, destination);
  }
  if (!serviceMode()) return true;
  auto parsed = parseGatewayServicePacket(packet);
  if (!parsed || !service_policy_) return false;
  // The route is tested first, so a packet for an address off the LAN never reaches the policy.
  return ServiceRouteAllowedLocked(parsed->destination) && service_policy_->allowInbound(packet);
}

bool GatewayManager::AllowsPacket(std::span<const uint8_t> packet) {
  // A disabled nat gateway lets all traffic through, while a disabled service gateway goes on to
  // the test below, which drops packets when no record is held. config_ is const, so no lock is
  // needed to read it.
  if (!config_.Enabled && !serviceMode()) return true;
  std::lock_guard lock(mu_);
  return AllowsPacketLocked(packet);
}

// `write` and `current` run with mu_ held, so no stop can fall between verdict and write. Neither
// may call back into the manager: the mutex is not recursive.
Error GatewayManager::writeServicePacket(std::span<const uint8_t> packet, const std::function<Error()>& write,
                                         const std::function<bool()>& current) {
  std::lock_guard lock(mu_);
  if (current && !current()) return {};
  if (config_.Mode == "paired_services") return WritePairedPacketLocked(packet, write);
  if (!AllowsPacketLocked(packet)) return {};
  Error err = write();
  // The policy had already admitted this packet; a failed write withdraws it.
  if (err && service_policy_) service_policy_->discardInbound(packet);
  return err;
}

// The first value is false for a reply not admitted, which is not an error. Unlike inbound, the
// route test takes the packet's source, because that is the LAN host.
std::pair<bool, Error> GatewayManager::writeServiceReply(std::span<const uint8_t> packet,
                                                         const std::function<Error()>& write,
                                                         const std::function<bool()>& current) {
  std::lock_guard lock(mu_);
  if (current && !current()) return {false, {}};
  if (config_.Mode == "paired_services") return WritePairedReplyLocked(packet, write);
  if (!ready_) return {false, {}};
  auto parsed = parseGatewayServicePacket(packet);
  if (!parsed || !service_policy_ || !ServiceRouteAllowedLocked(parsed->source) ||
      !service_policy_->allowReturn(packet)) {
    return {false, {}};
  }
  return {true, write()};
}

Error GatewayManager::Health(const Ctx& ctx) {
  gatewayState copy;
  {
    std::lock_guard lock(mu_);
    if (!ready_ || !state_) return Error::New("gateway is not ready");
    copy = *state_;
  }
  if (Error err = ctx->Err()) return err;
  // The inspection's own error is replaced by this fixed text.
  if (options_.inspect(copy.spec)) return Error::New("gateway interfaces no longer match the active configuration");
  if (Error err = ctx->Err()) return err;
  // Works on the copy with a save that does nothing, so a health check cannot rewrite the journal.
  gatewayBackend backend(&copy, options_.runner.get(), ctx, [] { return Error(); });
  const GatewayConfig& c = copy.spec.config;
  if (c.Mode == "routed") {
    if (Error err = backend.checkRoutedForwarding()) return err;
    for (const std::string& prefix : c.AllowedSources) {
      auto view = backend.inspectRoute(prefix);
      auto it = copy.routes.find(prefix);
      // A route recorded as borrowed is accepted although it is not owned; it must still exist and
      // point at the tunnel.
      const bool borrowed = it != copy.routes.end() && it->second == kGatewayRouteBorrowed;
      if (!view.ok() || !view->exists || view->device != copy.spec.tun || !(view->owned || borrowed)) {
        return Error::New("routed gateway return route changed");
      }
    }
  } else if (copy.spec.platform == "linux") {
    if (Error err = backend.checkLinuxHealth()) return err;
  } else if (copy.spec.platform == "windows") {
    if (Error err = backend.checkWindowsHealth()) return err;
  } else {
    return Error::New("unsupported gateway platform");
  }
  if (Error err = ctx->Err()) return err;
  std::lock_guard lock(mu_);
  // A stop and a new start may have happened while the commands ran. The new start has another
  // owner, so the result for the old one is not passed off as its health.
  if (!ready_ || !state_ || state_->owner != copy.owner || state_->spec.tun != copy.spec.tun ||
      state_->spec.vpn_ip != copy.spec.vpn_ip) {
    return Error::New("gateway changed during health check");
  }
  return {};
}

}  // namespace velora
