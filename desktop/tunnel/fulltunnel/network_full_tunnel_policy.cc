/*
 * Takes one connection's full tunnel through its stages, with the policy record and the route
 * journal on disk as the shared state. Prepare stores an inactive record of the two adapters, then
 * plans and installs the bypass routes. Activate checks that the tunnel adapter is still the
 * recorded one, installs capture routes and DNS, and only then marks the record active, which
 * Verify demands before comparing it with the journal and the live table. Withdraw takes back the
 * capture side and leaves the bypass routes in place.
 */
#include "desktop/tunnel/fulltunnel/network_full_tunnel_policy.h"

#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_spec.h"

namespace velora {
namespace {

#ifdef _WIN32
constexpr const char* kFullTunnelNotElevatedText = "Windows full tunnel requires an elevated Administrator process";
#else
constexpr const char* kFullTunnelNotElevatedText = "full tunnel requires a process allowed to change routes (CAP_NET_ADMIN)";
#endif

}  // namespace

NetworkFullTunnelPolicy::NetworkFullTunnelPolicy(NetworkManager& manager, AdvancedDnsPath& dns,
                                                 NetworkFullTunnelSeams seams)
    : manager_(manager), dns_(dns), seams_(std::move(seams)) {}

// Returns a copy, so callers can run slow route and DNS work on it without holding the lock.
std::optional<advancedFullTunnelPolicy> NetworkFullTunnelPolicy::policy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_;
}

Error NetworkFullTunnelPolicy::Prepare(const Ctx& ctx, const std::vector<std::string>& protectedAddresses) {
  dns_.cancelAdvancedDNSPolicyPrefetch();
  bool prepared = false;
  // Cancels the prefetch on every early return below. It holds a reference to the flag, so setting
  // prepared at the end disarms it.
  struct Cancel {
    AdvancedDnsPath& dns;
    const bool& prepared;
    ~Cancel() {
      if (!prepared) dns.cancelAdvancedDNSPolicyPrefetch();
    }
  } cancel{dns_, prepared};

  Config& config = *manager_.config();
  if (!config.SetDefaultRoute || !config.RouteSync.Enabled || config.Gateway.Enabled) {
    return Error::New("invalid advanced full tunnel configuration");
  }
  if (!manager_.elevated()) return Error::New(kFullTunnelNotElevatedText);
  if (Error err = ctx->Err()) return err;
  Result<PhysicalNetworkProfile> profile = manager_.getWindowsPhysicalProfile();
  if (!profile.ok()) return profile.error();
  // An IPv6 address without a router marks the uplink as IPv6-only; this also switches off the
  // local network protection further down.
  const bool ipv6Only = !profile->IPv6Address.empty() && profile->Router.empty();
  manager_.setIPv6OnlyUplink(ipv6Only);
  Result<int64_t> index = seams_.tunIndex();
  if (!index.ok()) return index.error();
  Result<std::string> guid = manager_.windowsAdapterGUID(*index);
  if (!guid.ok()) return guid.error();
  if (*index == profile->InterfaceIndex) return Error::New("advanced full tunnel cannot use the physical adapter");
  {
    // The GUID is stored normalized because Activate compares normalized text. The block ends the
    // lock before the server lookup.
    std::lock_guard<std::mutex> lock(mu_);
    policy_ = advancedFullTunnelPolicy{{}, *profile, *index, normalizeWindowsInterfaceGUID(*guid), false};
  }
  Result<std::string> server = manager_.resolveServerIP();
  if (!server.ok()) return server.error();
  manager_.setResolvedServerIP(*server);
  Result<std::vector<std::string>> targets = dns_.prepareAdvancedDNSPhysicalPath(ctx, *profile);
  if (!targets.ok()) return targets.error();

  AdvancedBypassInput input;
  input.physical = *profile;
  input.ipv6OnlyUplink = ipv6Only;
  input.protectedAddresses = protectedAddresses;
  input.serverIP = *server;
  input.dnsTargets = *targets;
  input.excludeRoutes = config.ExcludeRoutes;
  input.dnsProxy = config.DnsProxyConfig;
  Result<AdvancedBypassPlan> plan = planAdvancedBypassRoutes(input);
  if (!plan.ok()) return plan.error();
  // Reached only with an accepted plan, so a refused one leaves the configured exclusions as they
  // were.
  if (seams_.sessionDns) {
    seams_.sessionDns->AddSessionExclusions(config, plan->sessionExclusions);
  } else {
    config.ExcludeRoutes.insert(config.ExcludeRoutes.end(), plan->sessionExclusions.begin(),
                                plan->sessionExclusions.end());
  }

  windowsRouteJournal journal{seams_.journalPath, seams_.routes, {}};
  // Captures the local journal by reference, so it must not be called after Prepare returns.
  auto apply = [&journal](const Ctx& c, const std::vector<windowsRouteIntent>& intents) {
    return journal.ApplyContext(c, intents);
  };
  auto list = [this]() { return seams_.routes->List(); };
  if (Error err = dns_.prepareAdvancedDNSPolicyRoutes(ctx, plan->intents, *targets, *profile, apply, list)) return err;
  if (config.ProtectLocalNetwork && !ipv6Only) {
    if (Error err = manager_.detectAndProtectLocalNetworks()) return err;
  }
  // A cancellation arriving this late still counts as not prepared and drops the prefetch.
  if (Error err = ctx->Err()) return err;
  prepared = true;
  return Error();
}

Error NetworkFullTunnelPolicy::Activate(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  std::optional<advancedFullTunnelPolicy> current = policy();
  if (!current) return Error::New("advanced full tunnel has not been prepared");
  // An index can pass to another adapter, so the GUID decides whether this is still the prepared
  // tunnel.
  Result<std::string> guid = manager_.windowsAdapterGUID(current->TUNIndex);
  if (!guid.ok() || normalizeWindowsInterfaceGUID(*guid) != current->TUNGUID) {
    return Error::New("advanced full tunnel TUN identity changed");
  }
  Result<std::vector<windowsRouteSpec>> specs = manager_.windowsCaptureRoutes(current->TUNIndex);
  if (!specs.ok()) return specs.error();
  if (Error err = manager_.replaceWindowsDefaultRoutes(*specs)) return err;
  if (Error err = ctx->Err()) return err;
  if (Error err = manager_.SetupDNS()) return err;
  if (Error err = ctx->Err()) return err;
  std::vector<std::string> prefixes;
  for (const windowsRouteSpec& spec : *specs) {
    Result<std::string> prefix = windowsRoutePrefix(spec);
    if (!prefix.ok()) return prefix.error();
    prefixes.push_back(*prefix);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The lock was free during the route work, so the record is checked again before it is written.
  if (!policy_) return Error::New("advanced full tunnel has not been prepared");
  policy_->capturePrefixes = std::move(prefixes);
  policy_->Active = true;
  return Error();
}

Error NetworkFullTunnelPolicy::Verify(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  std::optional<advancedFullTunnelPolicy> current = policy();
  if (!current || !current->Active) return Error::New("advanced full tunnel is not active");
  Result<std::vector<windowsOwnedRoute>> inventory = seams_.routes->List();
  if (!inventory.ok()) return inventory.error();
  windowsRouteJournal journal{seams_.journalPath, seams_.routes, {}};
  Result<windowsRouteJournalState> state = journal.load();
  if (!state.ok()) return state.error();
  Result<std::string> boot = journal.currentBoot(ctx);
  if (!boot.ok()) return boot.error();
  if (Error err = verifyAdvancedFullTunnelRoutes(*current, *state, *boot, *inventory)) return err;
  // DNS comes last, so a route fault is the one reported when both are wrong.
  return seams_.verifyDns ? seams_.verifyDns(*current) : Error();
}

Error NetworkFullTunnelPolicy::Withdraw(const Ctx& ctx) {
  windowsRouteJournal journal{seams_.journalPath, seams_.routes, {}};
  // The three steps run in this order and each is attempted even if an earlier one fails. The
  // "vpn" filter spares the server, exclusion and protection routes.
  Error err = Error::Join({manager_.clearWindowsDNS(), journal.RecoverContext(ctx, {"vpn"}),
                           manager_.recoverWindowsIPv6Guard()});
  // After a failure the record stays as it was, so the tunnel is not reported inactive while parts
  // of it may remain.
  if (err) return err;
  std::lock_guard<std::mutex> lock(mu_);
  if (policy_) policy_->Active = false;
  return Error();
}

}  // namespace velora
