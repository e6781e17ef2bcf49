/*
 * Supplies the default configuration and decides whether a filled one may be used. Validate first
 * normalises the physical interface, then checks single fields, then the gateway and visitor
 * sections, and then the settings that exclude each other, returning at the first failure. Later
 * checks can therefore rely on the earlier ones having passed.
 */
#include "desktop/foundation/config.h"

#include "desktop/foundation/config_section_checks.h"
#include "desktop/foundation/translator.h"

namespace velora {
namespace {

constexpr char kTapDriverURL[] =
    "https://build.openvpn.net/downloads/releases/latest/tap-windows-latest-stable.exe";

// The text is looked up when the check fails, so the translator's language must be set before
// Validate runs.
Error CatalogError(std::string_view key) { return Error::New(TranslateGlobal(key)); }

}  // namespace

// ServerHost and Username stay empty, so the result does not pass Validate until both are filled
// in.
Config DefaultConfig() {
  Config c;
  c.ServerPort = 11443;
  c.LogLevel = "info";
  c.Language = "en";
  c.AutoConnect = false;
  c.KeepAlive = 30;
  c.Timeout = 30;
  c.RetryCount = 3;
  c.VerifyCert = true;
  c.TunInterface = "tun0";
  c.LocalIP = "10.0.0.2";
  c.RemoteIP = "10.0.0.1";
  c.DNS = {"8.8.8.8", "8.8.4.4"};
  c.OverrideServerDNS = false;
  c.SetDefaultRoute = true;
  c.RouteMetric = 100;
  c.MTU = 1450;
  c.BackupDNS = true;
  c.RestoreOnExit = true;
  c.EnableIPv6 = false;
  c.ManageIPv6 = false;
  c.UserspaceRouting = false;
  c.ProtectLocalNetwork = true;
  c.ProtectManagementSSH = false;
  c.LocalNetworks = {};
  c.AutoDetectLocal = true;
  c.AutoInstallTAP = false;
  c.TAPDriverURL = kTapDriverURL;
  c.ExcludeRoutes = {};
  c.WorkerThreads = 2;
  c.StatsInterval = 300;
  c.EnableZeroCopy = true;
  c.MaxReconnectTries = 5;
  c.ReconnectDelay = 5;
  c.EnableRouteMonitor = true;
  c.RouteMonitorInterval = 15;
  c.RouteRecoveryCooldown = 5;
  c.MaxRouteRecoveryFail = 3;
  c.VerifyAfterRecovery = true;
  c.Daemon = false;
  c.DnsProxyConfig = DefaultDnsProxyConfig();
  return c;
}

Error validateTunnelMTU(int64_t mtu, bool ipv6_enabled, std::string_view language) {
  // Zero leaves before the range checks, with IPv6 on as well.
  if (mtu == 0) return {};
  // IPv6 needs links that carry 1280-byte packets. This comes before the general range, so 1000
  // passes with IPv6 off and fails with it on, and 500 with IPv6 on gets the IPv6 message.
  if (ipv6_enabled && mtu < 1280) {
    return Error::New(desktopText(language, "IPv6 requires a tunnel MTU of at least 1280 bytes",
                                  "启用 IPv6 时，隧道 MTU 必须至少为 1280 字节"));
  }
  if (mtu < 576 || mtu > 65535) {
    return Error::New(desktopText(language, "MTU must be between 576 and 65535", "MTU 必须在 576–65535 之间"));
  }
  return {};
}

Error Config::Validate() {
  // The normalised name is what gets checked, and it stays in the record even when a later check
  // fails.
  PhysicalInterface = normalizePhysicalInterface(PhysicalInterface);
  if (Error err = validatePhysicalInterfaceChoice(PhysicalInterface)) return err;
  if (ServerHost.empty()) return CatalogError("config.server_host_empty");
  if (ServerPort < 1 || ServerPort > 65535) return CatalogError("config.server_port_invalid");
  if (Username.empty()) return CatalogError("config.username_empty");
  if (KeepAlive < 0) return CatalogError("config.keepalive_negative");
  if (Timeout < 0) return CatalogError("config.timeout_negative");
  if (RetryCount < 0) return CatalogError("config.retry_count_negative");
  // Unlike the counts above, zero is refused here: the accepted range is 1 to 32.
  if (WorkerThreads <= 0) return CatalogError("config.worker_threads_non_positive");
  if (WorkerThreads > 32) return Error::New(TranslateGlobal("config.worker_threads_too_large", WorkerThreads));
  if (RouteMetric < 0 || RouteMetric > 65535) return Error::New("route_metric must be between 0 and 65535");
  if (Error err = validateTunnelMTU(MTU, EnableIPv6, GlobalTranslator()->GetLanguage())) return err;
  if (Error err = validateGatewaySection(Gateway)) return err;
  if (Error err = validateLANPairVisitorSection(LANPairVisitor)) return err;
  // The section itself is checked even when disabled; these exclusions apply only once it is
  // enabled. Enabling it on top of DefaultConfig fails here until SetDefaultRoute, true by
  // default, is turned off.
  if (LANPairVisitor && LANPairVisitor->Enabled &&
      (!VerifyCert || UserspaceRouting || SetDefaultRoute || RouteSync.Enabled || Gateway.Enabled)) {
    return Error::New(
        "LAN pairing visitor requires verified SSTP and kernel TUN with default routing, route sync and local "
        "gateway disabled");
  }
  if (Gateway.Enabled) {
    if (SetDefaultRoute || UserspaceRouting) {
      return Error::New("gateway requires set_default_route=false and userspace_routing=false");
    }
    // A gateway without a control URL passes without its identity fields being checked.
    if (!Gateway.ControlURL.empty()) {
      if (Error err = validateGatewayIdentityFields(this)) return err;
    }
  }
  if (RouteSync.Enabled && UserspaceRouting) return Error::New("route sync requires userspace_routing=false");
  if (Error err = validateRouteSyncConfigForPlatform(*this, kRouteSyncHostPlatform)) return err;
  return validateDNSProxyPolicyConfig(DnsProxyConfig);
}

std::string Config::String() const { return TranslateGlobal("config.string_repr", ServerHost, ServerPort, Username); }

bool Config::hasProtectedLANConfig() const {
  // Neither Enabled flag is consulted: a disabled visitor section, or one of these modes on a
  // disabled gateway, still makes the file protected.
  return Gateway.Mode == "nat_services" || Gateway.Mode == "paired_services" || LANPairVisitor.has_value();
}

}  // namespace velora
