// The routes of a connection: server, exclude and protection routes over the uplink,
// the capture routes through the adapter, their check and their repair. Every route
// goes through the owned-route journal, so the restore removes exactly these.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/network_system.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// The pause between two looks at the inventory in waitForWindowsTunInterface.
constexpr auto kTunWaitPoll = std::chrono::milliseconds(200);
constexpr auto kServerLookupLimit = std::chrono::seconds(10);
// Between routes to the same prefix Windows prefers the lower metric sum. Routes through the
// uplink gateway get 1, and those laid directly on a detected local interface get 10.
constexpr int kPhysicalRouteMetric = 1;
constexpr int kLocalRouteMetric = 10;

// Judges the part before any slash, so "2001:db8::/32" counts as IPv6. An address that also has an
// IPv4 reading does not. Unparsable text gives false as well and is left for the IPv4 path to
// judge.
bool IsIPv6Target(const std::string& target) {
  const std::string_view text = TrimSpace(target);
  const std::string_view host = text.substr(0, text.find('/'));
  std::optional<IPAddr> ip = ParseIP(host);
  return ip && !ip->is4 && !ParseIPv4Like(host);
}

// Looks `host` up on a worker thread and gives up after `limit`; the worker finishes on
// its own (the system resolver cannot be interrupted).
Result<std::vector<std::string>> LookupWithLimit(const std::string& host, Clock::duration limit) {
  // The state lives on the heap and is shared by both sides: after a timeout the caller is gone
  // while the worker still writes its result here.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result = Error::New("lookup did not run");
  };
  auto shared = std::make_shared<Shared>();
  // The host is captured by value because the detached thread can outlive the caller's string.
  std::thread([shared, host] {
    // The lookup runs before the lock is taken. Holding the lock meanwhile would keep the waiter
    // from waking at its limit, since wait_for has to take the mutex again before it returns.
    Result<std::vector<std::string>> result = lookupHostAddresses(host);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = std::move(result);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  // The predicate covers a worker that finished before the wait began, as well as spurious
  // wakeups.
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) return kErrDeadlineExceeded;
  return shared->result;
}

}  // namespace

// Without a configuration there is no guard. The dual-stack flag is read afresh on each call, so
// the answer can change during the manager's life.
bool NetworkManager::wantsIPv6Guard() const { return config_ && config_->ManageIPv6 && !dual_stack_.load(); }

bool NetworkManager::elevated() const { return hooks_.elevated ? hooks_.elevated() : processCanChangeNetwork(); }

// Works like DnsBackend: an injected backend first, otherwise one native backend made under the
// lock on first use and owned by native_routes_. A failure is returned but not remembered.
Result<windowsOwnedRouteBackend*> NetworkManager::RouteBackend() {
  if (hooks_.route_backend) return hooks_.route_backend;
  std::lock_guard<std::mutex> lock(backend_mu_);
  if (!native_routes_) {
    auto made = NewNativeRouteBackend();
    if (!made.ok()) return made.error();
    native_routes_ = std::move(*made);
  }
  return native_routes_.get();
}

std::string NetworkManager::RouteJournalPath() const {
  return hooks_.route_journal_path.empty() ? DefaultRouteJournalPath() : hooks_.route_journal_path;
}

// Installs intents through the journal. Kinds other than "vpn" are uplink routes and are also
// remembered in memory, so that checkWindowsDefaultRoutes can notice their loss and
// restoreUplinkRoutes can put them back.
Error NetworkManager::ApplyRoutes(std::vector<windowsRouteIntent> intents) {
  auto backend = RouteBackend();
  if (!backend.ok()) return backend.error();
  windowsRouteJournal journal{RouteJournalPath(), *backend, {}};
  std::vector<windowsRouteIntent> uplink;
  for (const windowsRouteIntent& intent : intents) {
    // The copies are made here because the whole list is moved into the journal call below.
    if (intent.Kind != "vpn") uplink.push_back(intent);
  }
  Error err = journal.ApplyContext(Context::Background(), std::move(intents));
  // Runs even when the apply failed. rememberUplinkRoutes takes only routes that the journal
  // lists, so a partly applied set is still tracked correctly.
  if (!uplink.empty()) rememberUplinkRoutes(journal, uplink);
  return err;
}

// Removes journaled routes of the given kinds. An empty list stands for all of them, which is how
// the full restore calls it.
Error NetworkManager::RecoverRoutes(const std::vector<std::string>& kinds) {
  auto backend = RouteBackend();
  if (!backend.ok()) return backend.error();
  windowsRouteJournal journal{RouteJournalPath(), *backend, {}};
  Error err = journal.RecoverContext(Context::Background(), kinds);
  // Forgetting does not depend on the outcome: a route that was meant to go must not be put back
  // later by restoreUplinkRoutes.
  forgetUplinkRoutes(kinds);
  return err;
}

void NetworkManager::rememberUplinkRoutes(const windowsRouteJournal& journal,
                                          const std::vector<windowsRouteIntent>& intents) {
  // A route that stood before and stays someone else's is not journaled: never ours to
  // put back.
  Result<windowsRouteJournalState> state = journal.load();
  // Without a readable journal there is no proof of ownership, so nothing is remembered.
  if (!state.ok()) return;
  std::lock_guard<std::mutex> lock(windows_state_mu_);
  for (const windowsRouteIntent& intent : intents) {
    const std::string key = windowsOwnedRouteKey(intent.Route);
    const auto same_key = [&](const windowsRouteIntent& e) { return windowsOwnedRouteKey(e.Route) == key; };
    // Two tests by route key: the route must stand in the journal, and it must not be remembered
    // already. The second keeps the list free of repeats when a lost route is applied again.
    if (std::none_of(state->Entries.begin(), state->Entries.end(), same_key)) continue;
    if (std::any_of(owned_uplink_routes_.begin(), owned_uplink_routes_.end(), same_key)) continue;
    owned_uplink_routes_.push_back({intent.Kind, intent.Route, ""});
  }
}

void NetworkManager::forgetUplinkRoutes(const std::vector<std::string>& kinds) {
  std::lock_guard<std::mutex> lock(windows_state_mu_);
  // The same rule for kinds as in the recovery: an empty list matches each entry, {"vpn"} matches
  // no uplink route and so leaves this list alone.
  std::erase_if(owned_uplink_routes_, [&](const windowsRouteIntent& e) {
    return kinds.empty() || std::find(kinds.begin(), kinds.end(), e.Kind) != kinds.end();
  });
}

// Returns a copy so that callers work without the lock. restoreUplinkRoutes depends on this, since
// its ApplyRoutes call ends in rememberUplinkRoutes, which takes the same mutex.
std::vector<windowsRouteIntent> NetworkManager::ownedUplinkRoutes() const {
  std::lock_guard<std::mutex> lock(windows_state_mu_);
  return owned_uplink_routes_;
}

// Compares the remembered routes with one listing of the system table and applies only the missing
// ones; routes that still stand are not touched. With nothing remembered it returns before asking
// the backend.
Error NetworkManager::restoreUplinkRoutes() {
  const std::vector<windowsRouteIntent> owned = ownedUplinkRoutes();
  if (owned.empty()) return {};
  auto rows = listSystemRoutes();
  if (!rows.ok()) return rows.error();
  auto lost = missingUplinkRoutes(*rows);
  if (!lost.ok()) return lost.error();
  if (lost->empty()) return {};
  std::string names;
  for (const windowsRouteIntent& intent : *lost) {
    names += (names.empty() ? "" : ", ") + intent.Kind + " " + windowsOwnedRouteKey(intent.Route) + " via " +
             intent.Route.Spec.Gateway;
  }
  LogRaw(L::kWarn, "Putting back %d lost uplink routes: %s", static_cast<int64_t>(lost->size()), names);
  return ApplyRoutes(std::move(*lost));
}

Result<std::vector<windowsOwnedRoute>> NetworkManager::listSystemRoutes() {
  auto backend = RouteBackend();
  if (!backend.ok()) return backend.error();
  return (*backend)->List();
}

// The rows come from the caller, so checkWindowsDefaultRoutes can judge uplink and capture routes
// by the same snapshot. An error means presence could not be decided, which is different from
// missing.
Result<std::vector<windowsRouteIntent>> NetworkManager::missingUplinkRoutes(
    const std::vector<windowsOwnedRoute>& rows) const {
  std::vector<windowsRouteIntent> missing;
  for (const windowsRouteIntent& intent : ownedUplinkRoutes()) {
    auto present = windowsOwnedRoutePresent(rows, intent.Route);
    if (!present.ok()) return present.error();
    if (!*present) missing.push_back(intent);
  }
  return missing;
}

Error NetworkManager::removeUnprovenRoutes() {
  auto backend = RouteBackend();
  if (!backend.ok()) return backend.error();
  windowsRouteJournal journal{RouteJournalPath(), *backend, {}};
  // The callback only logs the entry it is given; the removal itself is the journal's work.
  return journal.RecoverContext(Context::Background(), {}, [this](const windowsRouteIntent& entry) {
    LogRaw(L::kWarn, "Removing route %s of unproven ownership (kind %s): %s", windowsOwnedRouteKey(entry.Route),
           entry.Kind, FormatPlusV(entry.Route.Spec));
  });
}

std::vector<windowsRouteSpec> NetworkManager::windowsDefaultRoutes() const {
  std::lock_guard<std::mutex> lock(windows_state_mu_);
  return windows_default_routes_;
}

// The order matters: first the IPv6 guard, then the routes over the uplink, and the capture routes
// last. If the capture came before the server route, the connection's own packets would be drawn
// into the tunnel. An error stops the sequence where it is; nothing is rolled back here.
Error NetworkManager::setupManagedWindowsRoutes() {
  if (!config_) return Error::New("Windows network configuration is missing");
  if (!elevated()) return Error::New("Windows network setup requires an elevated Administrator process");
  if (wantsIPv6Guard()) {
    if (Error err = installWindowsIPv6Guard()) return Errorf("Windows IPv6 bypass protection unavailable: %w", err);
  }
  // An uplink with only IPv6 gets no server, exclude or protection routes, as those are IPv4
  // routes through an IPv4 gateway; it goes straight to the capture.
  if (!ipv6_only_uplink_.load()) {
    if (!config_->SetDefaultRoute) {
      // Without a default route through the tunnel, the exclusions are still laid over the uplink,
      // but only if a physical interface is configured.
      if (!config_->PhysicalInterface.empty()) return addWindowsPhysicalRoutes("exclude", config_->ExcludeRoutes);
      return {};
    }
    if (TrimSpace(config_->RemoteIP).empty()) return Error::New("Windows VPN remote IP is missing");
    if (Error err = addServerRoute()) return err;
    if (Error err = addWindowsPhysicalRoutes("exclude", config_->ExcludeRoutes)) return err;
    if (config_->ProtectLocalNetwork) {
      // A local network that cannot be protected ends the setup before the capture routes are
      // installed.
      if (Error err = detectAndProtectLocalNetworks()) return err;
    }
  } else if (!config_->SetDefaultRoute) {
    return {};
  }
  return setupTUNModeRoutesWindows();
}

Error NetworkManager::setupTUNModeRoutesWindows() {
  if (!elevated()) return Error::New("Windows route setup requires an elevated Administrator process");
  // The capture routes are bound to the adapter's index, so the adapter has to be there before
  // they can be built.
  auto index = waitForWindowsTunInterface(tunName(), kTunWaitLimit);
  if (!index.ok()) return index.error();
  auto specs = windowsCaptureRoutes(*index);
  if (!specs.ok()) return specs.error();
  return replaceWindowsDefaultRoutes(*specs);
}

// Picks the prefixes that draw IPv4 traffic into the adapter. With an IPv6-only uplink they come
// from ipv4CapturePrefixes with nothing passed in, otherwise from the split default. Without a
// configuration the metric is 100.
Result<std::vector<windowsRouteSpec>> NetworkManager::windowsCaptureRoutes(int64_t adapter_index) const {
  const int metric = config_ ? static_cast<int>(config_->RouteMetric) : 100;
  if (ipv6_only_uplink_.load()) {
    auto prefixes = ipv4CapturePrefixes({});
    if (!prefixes.ok()) return prefixes.error();
    std::vector<windowsRouteSpec> out;
    for (const std::string& prefix : *prefixes) {
      auto spec = newWindowsRouteSpec(prefix, "0.0.0.0", static_cast<int>(adapter_index), metric);
      if (!spec.ok()) return spec.error();
      out.push_back(std::move(*spec));
    }
    return out;
  }
  if (adapter_index <= 0) return Errorf("invalid Windows interface index %d", adapter_index);
  return newWindowsSplitDefaultRoutes(static_cast<int>(adapter_index), metric);
}

// Old "vpn" routes are recovered before the new ones are applied, so there is a short time without
// capture; restoreWindowsDefaultRoutes avoids calling this while the routes are intact. An empty
// list only removes.
Error NetworkManager::replaceWindowsDefaultRoutes(const std::vector<windowsRouteSpec>& specs) {
  if (Error err = RecoverRoutes({"vpn"})) return err;
  if (specs.empty()) return {};
  // The GUID is looked up once, from the first route, so all the given routes must belong to the
  // same adapter.
  auto guid = windowsAdapterGUID(specs.front().InterfaceIndex);
  if (!guid.ok()) return guid.error();
  std::vector<windowsRouteIntent> intents;
  for (const windowsRouteSpec& spec : specs) {
    intents.push_back({"vpn",
                       {spec, normalizeWindowsInterfaceGUID(*guid), std::string(kOwnedRouteProtocol),
                        std::string(kOwnedRoutePolicyStore)},
                       ""});
  }
  // A failed apply may have installed part of the set, so the "vpn" routes are taken out again and
  // both errors are reported together.
  if (Error err = ApplyRoutes(std::move(intents))) return Error::Join({err, RecoverRoutes({"vpn"})});
  std::lock_guard<std::mutex> lock(windows_state_mu_);
  // The set is recorded only after it was applied, because checkWindowsDefaultRoutes measures the
  // system against it.
  windows_default_routes_ = specs;
  return {};
}

// False means a route is known to be missing; an error means the state could not be established.
// Callers treat the two differently.
Result<bool> NetworkManager::checkWindowsDefaultRoutes() {
  const std::vector<windowsRouteSpec> routes = windowsDefaultRoutes();
  // With no recorded capture routes the state counts as intact only on an IPv6-only uplink.
  if (routes.empty()) return ipv6_only_uplink_.load();
  // The split default consists of two routes. A record of one, for example, is already incomplete
  // and gives false without listing the system table.
  if (!ipv6_only_uplink_.load() && routes.size() != 2) return false;
  auto guid = windowsAdapterGUID(routes.front().InterfaceIndex);
  if (!guid.ok()) return guid.error();
  auto rows = listSystemRoutes();
  if (!rows.ok()) return rows.error();
  // The uplink routes keep the connection's own packets and the excluded and local
  // destinations off the tunnel: losing one is losing a route too.
  auto lost = missingUplinkRoutes(*rows);
  if (!lost.ok()) return lost.error();
  if (!lost->empty()) return false;
  for (const windowsRouteSpec& spec : routes) {
    windowsOwnedRoute owned{spec, normalizeWindowsInterfaceGUID(*guid), std::string(kOwnedRouteProtocol),
                            std::string(kOwnedRoutePolicyStore)};
    auto present = windowsOwnedRoutePresent(*rows, owned);
    if (!present.ok()) return present.error();
    if (!*present) return false;
  }
  if (wantsIPv6Guard()) {
    // A failing guard check comes back as an error and not as false, so CheckAndRestoreRoutes
    // reports it and does not start a route restore.
    if (Error err = checkWindowsIPv6Guard()) return err;
  }
  return true;
}

// Repairs in the same order as the setup: guard, uplink routes, then capture. With route sync
// enabled it refuses before changing anything.
Error NetworkManager::restoreWindowsDefaultRoutes() {
  if (config_ && config_->RouteSync.Enabled) {
    return Error::New("advanced default routes require a fresh verified route-sync session");
  }
  if (wantsIPv6Guard()) {
    if (Error err = installWindowsIPv6Guard()) return err;
  }
  if (Error err = restoreUplinkRoutes()) return err;
  // Capture routes that still stand are kept: replacing them would open a moment in
  // which traffic leaves outside the tunnel.
  Result<bool> intact = checkWindowsDefaultRoutes();
  // A check that failed is treated like lost routes here: both fall through to a fresh
  // installation.
  if (intact.ok() && *intact) return {};
  return setupTUNModeRoutesWindows();
}

Error NetworkManager::restoreVPNRoutes() {
  LogKey(L::kDebug, "restoring_vpn_default_route_header");
  LogRaw(L::kDebug, "Using Windows split-default route recovery strategy");
  if (Error err = restoreWindowsDefaultRoutes()) {
    LogKey(L::kError, "route_recovery_error_occurred", err);
    return err;
  }
  LogKey(L::kDebug, "route_recovery_completed");
  return {};
}

// Does nothing unless the tunnel is to hold the default route. After the IPv6 capture is verified,
// the IPv4 check decides: intact routes end the call, missing ones go through restoreVPNRoutes,
// and a failed check is only reported.
Error NetworkManager::CheckAndRestoreRoutes() {
  if (!config_ || !config_->SetDefaultRoute) return {};
  // The tunnel's IPv6 capture comes first and is put back in place; a changed adapter
  // is the caller's to act on, unlogged here.
  if (Error err = verifyIPv6Capture(Context::Background(), true)) return err;
  LogKey(L::kDebug, "checking_default_route_reset");
  Result<bool> present = checkWindowsDefaultRoutes();
  // A check that could not run does not prove that a route is gone, so the routes are left as they
  // are and the error goes to the caller.
  if (!present.ok()) {
    LogKey(L::kWarn, "route_check_failed_header");
    LogKey(L::kWarn, "route_check_default_status_failed", present.error());
    LogKey(L::kDebug, "possible_reasons");
    LogKey(L::kDebug, "reason_system_command_failed", present.error());
    LogKey(L::kDebug, "reason_network_interface_state", present.error());
    LogKey(L::kDebug, "reason_insufficient_permissions");
    LogKey(L::kDebug, "suggest_check_system_network");
    LogKey(L::kDebug, "alert_separator");
    return present.error();
  }
  if (*present) {
    LogKey(L::kDebug, "vpn_route_ok");
    return {};
  }
  LogKey(L::kWarn, "route_monitor_alert_header");
  LogKey(L::kWarn, "default_route_reset_detected");
  for (std::string_view key : {"possible_reasons", "reason_wakeup_from_sleep", "reason_network_interface_change",
                               "reason_system_network_manager_intervene", "reason_other_vpn_conflict",
                               "auto_restoring_vpn_routes", "alert_separator"}) {
    LogKey(L::kDebug, key);
  }
  if (Error err = restoreVPNRoutes()) {
    LogKey(L::kError, "route_check_failed_header");
    LogKey(L::kError, "restore_network_config_failed", err);
    LogKey(L::kError, "suggest_manual_check_network");
    LogRaw(L::kError, "*** *** *** *** *** ***");
    return err;
  }
  LogKey(L::kDebug, "route_recovery_completed");
  return {};
}

// Lays the route that keeps the tunnel's own transport on the uplink. It has to run before the
// capture routes are installed.
Error NetworkManager::addServerRoute() {
  {
    const std::string recorded = resolvedServerIP();
    // The recorded address may carry a prefix, so only the part before the slash is parsed;
    // without a slash the whole text is used.
    const std::string_view host = std::string_view(recorded).substr(0, recorded.find('/'));
    std::optional<IPAddr> ip = ParseIP(host);
    if (ip && !ip->is4 && !ParseIPv4Like(host)) return {};  // an IPv6 transport has no IPv4 server route
  }
  auto server = resolveServerIP();
  if (!server.ok()) return server.error();
  // Recorded before the route is added, so even after a failed add the next resolveServerIP call
  // reuses this address and does not ask the resolver again.
  setResolvedServerIP(*server);
  return addWindowsPhysicalRoutes("server", {*server});
}

// Tries three sources in turn: a host that is already an address, the recorded address, and then a
// lookup. The middle step matters for names with several addresses, where a new lookup could pick
// another server than the one in use.
Result<std::string> NetworkManager::resolveServerIP() {
  const std::string host = config_ ? config_->ServerHost : std::string();
  if (ParseIP(host)) return host;
  const std::string recorded = resolvedServerIP();
  if (!recorded.empty() && ParseIP(recorded)) {
    LogKey(L::kDebug, "network.reuse_resolved_ip", recorded);
    return recorded;
  }
  auto answer = hooks_.lookup_host ? hooks_.lookup_host(host, kServerLookupLimit)
                                   : LookupWithLimit(host, kServerLookupLimit);
  const auto text = [this](std::string_view key) { return log_ ? log_->Text(key) : std::string(TunnelEnglishText(key)); };
  if (!answer.ok()) {
    if (answer.error().Is(kErrDeadlineExceeded)) {
      // The "10s" in the message repeats kServerLookupLimit as text, so the two have to be changed
      // together.
      return Error::New(Sprintf(text("network.server_route_resolve_timeout"), host, "10s"));
    }
    return Error::New(Sprintf(text("network.resolve_domain_failed"), host, answer.error()));
  }
  if (answer->empty()) return Error::New(Sprintf(text("network.domain_no_ip"), host));
  for (const std::string& address : *answer) {
    if (std::optional<IPAddr> v4 = ParseIPv4Like(address)) return FormatIP(*v4);
  }
  return answer->front();
}

Result<std::string> NetworkManager::getDefaultGateway() const {
  if (hooks_.default_gateway) return hooks_.default_gateway();
  auto profile = getWindowsPhysicalProfile();
  if (!profile.ok()) return profile.error();
  return profile->Router;
}

Result<std::string> NetworkManager::getPhysicalDefaultGateway() const {
  auto gateway = getDefaultGateway();
  if (!gateway.ok()) return gateway.error();
  // Only the test trims; the gateway is returned as it was read.
  if (TrimSpace(*gateway).empty()) return Error::New("default gateway is empty");
  return gateway;
}

// Lays IPv4 targets over the physical uplink. IPv6 targets are left out without an error, and when
// none remain the call succeeds before the uplink profile is read.
Error NetworkManager::addWindowsPhysicalRoutes(const std::string& kind, const std::vector<std::string>& targets) {
  std::vector<std::string> ipv4;
  for (const std::string& target : targets) {
    if (!IsIPv6Target(target)) ipv4.push_back(target);
  }
  if (ipv4.empty()) return {};
  // Only exclusions are turned into merged ranges, which can leave nothing to add. Server and
  // protection targets are used as given.
  if (kind == "exclude") {
    auto merged = ipv4RouteRanges(ipv4, false);
    if (!merged.ok()) return merged.error();
    ipv4 = std::move(*merged);
    if (ipv4.empty()) return {};
  }
  // Read once for the whole batch, so its routes share one gateway and one adapter.
  auto profile = getWindowsPhysicalProfile();
  if (!profile.ok()) return profile.error();
  std::vector<windowsRouteIntent> intents;
  for (const std::string& target : ipv4) {
    auto spec = newWindowsRouteSpec(target, profile->Router, static_cast<int>(profile->InterfaceIndex),
                                    kPhysicalRouteMetric);
    // Specs are built before anything is applied, so one bad target means that none of this batch
    // is installed.
    if (!spec.ok()) return spec.error();
    intents.push_back({kind,
                       {std::move(*spec), normalizeWindowsInterfaceGUID(profile->InterfaceGUID),
                        std::string(kOwnedRouteProtocol), std::string(kOwnedRoutePolicyStore)},
                       ""});
  }
  return ApplyRoutes(std::move(intents));
}

// A target that equals the network of a detected interface gets a route on that interface.
// Anything else, including a single address, goes over the physical uplink instead.
Error NetworkManager::addWindowsLocalNetworkRoute(const std::string& target) {
  auto parsed = windowsIPv4Target(target);
  if (!parsed.ok()) return parsed.error();
  const bool has_prefix = target.find('/') != std::string::npos;
  for (const LocalInterface& row : local_interfaces_) {
    if (!has_prefix) break;  // a single address names no network
    auto network = windowsIPv4Target(TrimmedString(row.Network));
    // An interface whose own network text cannot be parsed is passed over; only a bad target is an
    // error.
    if (!network.ok() || *network != *parsed) continue;
    int64_t index = row.InterfaceIndex;
    // Index 0 means the row carries no index, so it is found by name. The zero limit allows
    // exactly one look without sleeping.
    if (index == 0) {
      auto found = waitForWindowsTunInterface(row.Name, Clock::duration::zero());
      if (!found.ok()) return found.error();
      index = *found;
    }
    auto guid = windowsAdapterGUID(index);
    if (!guid.ok()) return guid.error();
    const std::string normalized = normalizeWindowsInterfaceGUID(*guid);
    // Windows can give an index to another adapter, so the GUID noted in the row is compared with
    // the one now behind that index. A row without a GUID skips the comparison.
    if (!row.InterfaceGUID.empty() && normalizeWindowsInterfaceGUID(row.InterfaceGUID) != normalized) {
      return Errorf("Windows adapter %d changed during LAN route setup", index);
    }
    auto spec = newWindowsRouteSpec(target, row.Gateway.empty() ? "0.0.0.0" : row.Gateway, static_cast<int>(index),
                                    kLocalRouteMetric);
    if (!spec.ok()) return spec.error();
    return ApplyRoutes({{"protection",
                         {std::move(*spec), normalized, std::string(kOwnedRouteProtocol),
                          std::string(kOwnedRoutePolicyStore)},
                         ""}});
  }
  return addWindowsPhysicalRoutes("protection", {target});
}

Result<std::string> NetworkManager::windowsAdapterGUID(int64_t index) const {
  if (index <= 0) return Error::New("invalid Windows adapter index");
  auto adapter = Lookup(index);
  if (!adapter.ok()) return adapter.error();
  return normalizeWindowsInterfaceGUID(adapter->GUID);
}

// Relies on config_ being set, which setupManagedWindowsRoutes checks beforehand. Both failures
// are formatted into a new error, so callers get the cause as text and cannot match it with Is.
Error NetworkManager::detectAndProtectLocalNetworks() {
  LogKey(L::kDebug, "network.detect_and_protect_local_networks");
  const auto text = [this](std::string_view key) { return log_ ? log_->Text(key) : std::string(TunnelEnglishText(key)); };
  if (config_->AutoDetectLocal) {
    if (Error err = detectLocalInterfaces()) {
      return Error::New(Sprintf(text("network.detect_local_interface_failed"), err));
    }
  }
  if (Error err = setupLocalNetworkRoutes()) {
    return Error::New(Sprintf(text("network.setup_local_network_route_failed"), err));
  }
  return {};
}

// Takes the configured networks first and then the detected ones. A failure is logged and
// collected, so one bad network does not keep the rest from being protected, but the joined error
// still makes the whole step fail.
Error NetworkManager::setupLocalNetworkRoutes() {
  std::vector<std::string> targets = config_->LocalNetworks;
  targets.insert(targets.end(), detected_networks_.begin(), detected_networks_.end());
  std::vector<Error> failures;
  for (const std::string& target : targets) {
    if (target.empty()) continue;
    if (Error err = addWindowsLocalNetworkRoute(target)) {
      LogKey(L::kWarn, "network.add_local_network_route_failed", target, err);
      failures.push_back(err);
    }
  }
  return Error::Join(failures);
}

// The deadline is tested after each look, so even a zero limit gives one try. With a limit of one
// second it looks at about 0, 200, 400 ms and so on, and the last look can fall slightly past the
// limit.
Result<int64_t> NetworkManager::waitForWindowsTunInterface(const std::string& name, Clock::duration limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  Error last = Error::New("no such network interface");
  for (;;) {
    auto inventory = Inventory();
    if (inventory.ok()) {
      // Reset on each readable inventory, so the final error describes the latest look and not an
      // earlier read failure.
      last = Error::New("no such network interface");
      for (const auto& adapter : inventory->Adapters) {
        // An adapter that has the name but no positive index is not ready for use, so the wait
        // goes on.
        if (adapter.Alias == name && adapter.Index > 0) return adapter.Index;
      }
    } else {
      last = inventory.error();
    }
    if (Clock::now() >= deadline) return Errorf("wait for Wintun interface %q: %w", name, last);
    std::this_thread::sleep_for(kTunWaitPoll);
  }
}

}  // namespace velora
