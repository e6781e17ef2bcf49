/*
 * Joins a connection's full tunnel to its route-sync session. Prepare builds, in order, a DNS
 * path, a policy on top of it and a session that drives both through callbacks, then places hooks
 * on the route-sync session so that grants, withdrawals and readiness reach those objects.
 * WaitReady blocks on the same session, so it needs Prepare to have run first. When the route
 * ownership service is present, it also gets a proof hook, which compares the current system
 * routes with the policy, the route journal and the tunnel's IPv6 routes before a grant is
 * applied. All of these share one State, which the hooks hold by shared pointer.
 */
#include "desktop/tunnel/session/session_full_tunnel.h"

#include "desktop/dns/advanced_dns_path.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_session.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_dns_check.h"
#include "desktop/tunnel/fulltunnel/network_full_tunnel_policy.h"
#include "desktop/tunnel/network_timing.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/session/session_network.h"

namespace velora {

struct SessionFullTunnel::State {
  // Borrowed: holding State does not keep the network alive, so the SessionNetwork must outlive
  // every hook that can still run.
  SessionNetwork* network = nullptr;
  // Members are destroyed in reverse order, so the session goes before the policy its callbacks
  // use, and the policy before the DNS path it was built on. Keep this order when adding fields.
  std::unique_ptr<AdvancedDnsPath> dnsPath;
  std::unique_ptr<NetworkFullTunnelPolicy> policy;
  std::unique_ptr<AdvancedFullTunnelSession> session;
  // Borrowed from the network manager's route backend, and used by both the policy and the journal
  // reader.
  windowsOwnedRouteBackend* routes = nullptr;
  std::string journalPath;
  std::string tunDevice;
};

namespace {

// Collects fresh evidence for each call: adapter GUID, journal, boot ID, IPv6 routes and the table
// passed in. advancedManagedRouteProof judges it, and a success is wrapped as a predicate over
// single rows. Any piece of evidence that cannot be read fails the whole proof.
Result<routeSyncProofPredicate> proveOwnRoutes(const SessionFullTunnel::State& state, const Ctx& ctx,
                                               const std::vector<routeSyncOSRoute>& table) {
  if (Error err = ctx->Err()) return err;
  std::optional<advancedFullTunnelPolicy> policy = state.policy->policy();
  // Without a policy there is nothing to own, so the answer is a predicate that claims no row, not
  // an error. Other grants can then still be checked.
  if (!policy) return routeSyncProofPredicate([](const routeSyncOSRoute&, const routeSyncPrefix&) { return false; });
  NetworkManager& manager = *state.network->networkManager();
  FullTunnelProofInput input;
  input.policy = &*policy;
  // The index alone does not identify an adapter, so its GUID is read again now for the proof. A
  // failed lookup counts as a changed identity, and its own error text is replaced.
  Result<std::string> guid = manager.windowsAdapterGUID(policy->TUNIndex);
  if (!guid.ok()) return Error::New("advanced managed TUN identity changed");
  input.tunGUIDNow = *guid;
  input.tunDevice = state.tunDevice;
  windowsRouteJournal journal{state.journalPath, state.routes, {}};
  Result<windowsRouteJournalState> loaded = journal.load();
  if (!loaded.ok()) return loaded.error();
  input.journal = std::move(*loaded);
  Result<std::string> boot = journal.currentBoot(ctx);
  if (!boot.ok()) return boot.error();
  input.currentBootID = *boot;
  input.tunnelIPv6Routes = fullTunnelIPv6RoutesOf(manager.ipv6Routes().get());
  for (const routeSyncOSRoute& row : table) {
    // Rows marked as not existing are left out, so the proof sees only routes that are present.
    if (row.Exists) input.osRoutes.push_back(fullTunnelOSRouteOf(row, state.tunDevice, policy->TUNIndex));
  }
  Result<FullTunnelRouteClaim> claim = advancedManagedRouteProof(input);
  if (!claim.ok()) return claim.error();
  // Device and index are captured by value, so rows checked later are converted with the same
  // values as the table that was proved.
  return routeSyncProofPredicate(
      [claim = std::move(*claim), device = state.tunDevice, index = policy->TUNIndex](const routeSyncOSRoute& row,
                                                                                     const routeSyncPrefix& granted) {
        return claim(fullTunnelOSRouteOf(row, device, index), granted.text);
      });
}

}  // namespace

FullTunnelOSRoute fullTunnelOSRouteOf(const routeSyncOSRoute& row, const std::string& tunDevice, int64_t tunIndex) {
  FullTunnelOSRoute out;
  out.Prefix = routeSyncPrefixText(row.Prefix);
  out.Device = row.Device;
  // With tunDevice "cvtun0" and tunIndex 7, a row without an index becomes 7 on cvtun0 and -1 on
  // eth0, while a row that carries index 12 keeps it.
  out.InterfaceIndex = row.IfIndex != 0 ? row.IfIndex : (row.Device == tunDevice ? tunIndex : -1);
  out.Gateway = !row.Gateway.empty() ? row.Gateway : row.Prefix.addr.is4 ? std::string("0.0.0.0") : std::string("::");
  // The table gives the protocol as text, so the number is compared as a string. Only an exact
  // match is renamed; "static" stays "static".
  out.Protocol = row.Protocol == std::to_string(kLinuxOwnedRouteProtocol) ? std::string(kOwnedRouteProtocol) : row.Protocol;
  out.Metric = row.Metric;
  out.Complex = row.Complex;
  return out;
}

std::vector<FullTunnelOSRoute> fullTunnelIPv6RoutesOf(const desktopIPv6Routes* routes) {
  std::vector<FullTunnelOSRoute> out;
  if (routes == nullptr) return out;
  for (const std::string& prefix : routes->prefixes()) {
    FullTunnelOSRoute own;
    own.Prefix = prefix;
    own.Device = routes->device();
    own.InterfaceIndex = routes->ifIndex();
    // The same form fullTunnelOSRouteOf gives an on-link IPv6 row, so the expected route and the
    // listed one can compare equal.
    own.Gateway = "::";
    own.Protocol = kOwnedRouteProtocol;
    own.Metric = routes->metric();
    out.push_back(std::move(own));
  }
  return out;
}

SessionFullTunnel::SessionFullTunnel() : state_(std::make_shared<State>()) {}

SessionFullTunnel::~SessionFullTunnel() = default;

// Builds everything first and installs the hooks last, so an error return leaves the route-sync
// session's hooks as they were.
Error SessionFullTunnel::Prepare(const AdvancedFullTunnelStart& start) {
  if (!start.session || !start.network || start.adapter_name.empty() || !start.session_done) {
    return Error::New("full-tunnel policy requires a prepared route-sync session");
  }
  State& state = *state_;
  SessionNetwork& network = *start.network;
  NetworkManager& manager = *network.networkManager();
  state.network = start.network;
  state.tunDevice = start.adapter_name;
  if (Error err = network.beginFullTunnelNetwork(start.adapter_name)) return err;
  Result<windowsOwnedRouteBackend*> routes = manager.RouteBackend();
  if (!routes.ok()) return routes.error();
  state.routes = *routes;
  state.journalPath = manager.RouteJournalPath();

  std::shared_ptr<const TunnelLog> log = network.log();
  auto timing = [log](std::string_view stage, Clock::time_point begin) { LogSetupTiming(*log, stage, begin); };
  AdvancedDnsPathHooks dnsHooks;
  dnsHooks.timing = timing;
  state.dnsPath =
      std::make_unique<AdvancedDnsPath>(*manager.config(), manager, network.sessionDnsState(), std::move(dnsHooks));

  NetworkFullTunnelSeams seams;
  seams.routes = state.routes;
  seams.journalPath = state.journalPath;
  // Runs when the policy asks for the index, not here, and waits at most kTunWaitLimit for the
  // interface to appear.
  seams.tunIndex = [&manager, name = start.adapter_name] {
    return manager.waitForWindowsTunInterface(name, NetworkManager::kTunWaitLimit);
  };
  // The backend and the configured DNS servers are looked up at each check, so the check uses the
  // values of that moment and not those of Prepare.
  seams.verifyDns = [&manager](const advancedFullTunnelPolicy& policy) -> Error {
    Result<AdapterDns*> dns = manager.DnsBackend();
    if (!dns.ok()) return dns.error();
    return verifyAdvancedFullTunnelDNS(**dns, policy, manager.config()->DNS, manager.DnsJournalPath());
  };
  seams.sessionDns = &network.sessionDnsState();
  state.policy = std::make_unique<NetworkFullTunnelPolicy>(manager, *state.dnsPath, std::move(seams));

  routeSyncSession& session = *start.session;
  const std::vector<std::string> protectedAddresses = session.protectedAddressTexts();
  AdvancedFullTunnelOps ops;
  // These callbacks take State by reference because State owns the session that stores them. A
  // shared pointer here would form a cycle and State would never be freed.
  ops.prepare = [&state, protectedAddresses](const Ctx& ctx) { return state.policy->Prepare(ctx, protectedAddresses); };
  ops.startDnsProxy = [&network](const Ctx&) { return network.startFullTunnelDnsProxy(); };
  ops.stopDnsProxy = [&network] { network.stopFullTunnelDnsProxy(); };
  ops.activate = [&state](const Ctx& ctx) { return state.policy->Activate(ctx); };
  ops.installIPv6Routes = [&network](const Ctx&) { return network.installFullTunnelIPv6Routes(); };
  ops.verify = [&state](const Ctx& ctx) { return state.policy->Verify(ctx); };
  ops.cancelPrefetch = [&state] { state.dnsPath->cancelAdvancedDNSPolicyPrefetch(); };
  // Copied, not moved: the withdrawal hook below uses the same function.
  ops.closeTls = session.failClosed;
  ops.setupActive = start.setup_current;
  ops.setupLock = start.setup_lock;
  ops.timing = timing;
  state.session = std::make_unique<AdvancedFullTunnelSession>(std::move(ops), start.limits);
  if (Error err = state.session->Prepare(start.lifecycle ? start.lifecycle : Context::Background(), start.session_done)) {
    return err;
  }

  // From here on every withdrawal ends the connection, and each applied grant activates
  // or verifies the full tunnel. The hooks keep the state alive for the route-sync thread.
  std::shared_ptr<State> keep = state_;
  // A grant whose context has already ended is not logged as refused, because the cancellation
  // explains the failure.
  session.onValidGrant = [keep, log](const Ctx& apply) {
    Error err = keep->session->OnValidGrant(apply);
    // The route-sync session reports only that the grant did not take effect: say why.
    if (err && !apply->Done()) log->Raw(TunnelLogLevel::kWarn, "NET", "Managed full tunnel refused the grant: %v", err);
    return err;
  };
  session.onWithdraw = session.failClosed;
  session.onReady = [keep](const Error& result) { keep->session->OnReady(result); };
  if (start.routes) {
    // The proof runs before the grant's own check: when it fails, the log names the full
    // tunnel's loss rather than only the grant that could not be applied.
    start.routes->managedRouteProof = [keep, log](const Ctx& ctx,
                                                  const std::vector<routeSyncOSRoute>& table) -> Result<routeSyncProofPredicate> {
      Result<routeSyncProofPredicate> proof = proveOwnRoutes(*keep, ctx, table);
      if (proof.ok() || ctx->Done()) return proof;
      Error err = proof.error();
      // Before activation the proof's error is passed on unchanged. After it, the same failure
      // means an installed tunnel lost its routes, so the route-loss step is put in front.
      if (keep->session->activated()) err = Errorf("%v: %w", AdvancedFullTunnelSession::RouteLossStep(), err);
      log->Raw(TunnelLogLevel::kWarn, "NET", "Managed full tunnel refused the grant: %v", err);
      return err;
    };
  }
  return Error();
}

// A call before Prepare has created the session, or without a session_done context, returns
// kErrConnClosing at once instead of waiting. A null lifecycle is replaced by the background
// context.
Error SessionFullTunnel::WaitReady(const Ctx& lifecycle, const Ctx& session_done) {
  if (!state_->session || !session_done) return kErrConnClosing;
  return state_->session->WaitReady(lifecycle ? lifecycle : Context::Background(), session_done);
}

}  // namespace velora
