/*
 * Builds a connection's Config from a saved profile and a password, and formats a host and port
 * for display. The input is normalised first and the rest of the build reads that copy. MTU and
 * route metric are checked before the overlay, the reconnect ranges after it, and Config's own
 * Validate runs last on the finished value. The first check that fails decides the error returned.
 */
#include "desktop/gui/gui_session_config.h"

#include "desktop/foundation/translator.h"
#include "desktop/gui/gui_data_dir.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

std::string ConnectionLanguage(const GUIProfile& profile) {
  std::string language = normalizeClientLanguage(profile.Language);
  return language.empty() ? "en" : language;
}

}  // namespace

Error validateGUIProfileTunnelMTU(const GUIProfile& profile) {
  bool ipv6 = false;
  // Tests whether the option is present, not its value, so an explicit false in the profile wins
  // over a base that has IPv6 on.
  if (profile.EnableIPv6) {
    ipv6 = *profile.EnableIPv6;
  } else if (profile.BaseConfig) {
    ipv6 = profile.BaseConfig->EnableIPv6;
  }
  return validateTunnelMTU(profile.MTU, ipv6, ConnectionLanguage(profile));
}

Result<Config> configFromGUIProfile(const std::string& password, const GUIProfile& input) {
  const GUIProfile profile = normalizeGUIProfile(input);
  if (Error err = validateGUIProfileTunnelMTU(profile)) return err;
  if (profile.RouteMetric < 0 || profile.RouteMetric > 65535) {
    return Error::New("route metric must be between 0 and 65535");
  }
  Config config;
  // Moving out of the clone leaves profile.BaseConfig whole, which the DNS comparison below still
  // reads.
  if (std::optional<GUIBaseConfig> base = cloneGUIBaseConfig(profile.BaseConfig)) {
    config = std::move(*base);
  } else {
    config = DefaultConfig();
    config.ManageIPv6 = true;
  }
  if (profile.EnableIPv6) config.EnableIPv6 = *profile.EnableIPv6;
  if (profile.ManageIPv6) config.ManageIPv6 = *profile.ManageIPv6;
  config.ServerHost = profile.Server;
  config.ServerPort = profile.Port;
  config.Username = profile.Username;
  config.Password = password;
  config.PhysicalInterface = profile.PhysicalInterface;
  config.VerifyCert = profile.VerifyCertificate;
  config.DNS = profile.DNSServers;
  // A list equal to the base's keeps the base's OverrideServerDNS, even if that is false. Any
  // other list sets it by content: one server gives true, an emptied list gives false.
  const bool same_dns_as_base = profile.BaseConfig && profile.BaseConfig->DNS == profile.DNSServers;
  if (!same_dns_as_base) config.OverrideServerDNS = !profile.DNSServers.empty();
  config.SetDefaultRoute = profile.SetDefaultRoute;
  config.MTU = profile.MTU;
  config.RouteMetric = profile.RouteMetric;
  config.Language = ConnectionLanguage(profile);
  config.CACertFile = profile.CACertFile;
  config.ExcludeRoutes = profile.ExcludeRoutes;
  config.ExcludeRoutesURL = profile.ExcludeRoutesURL;
  config.ReconnectDelay = profile.ReconnectDelay;
  config.LogLevel = profile.LogLevel.empty() ? "info" : profile.LogLevel;
  if (profile.ReconnectDelay < 1 || profile.ReconnectDelay > 300) {
    return Error::New("reconnect delay must be 1\u2013300 seconds");
  }
  // Checked even with AutoReconnect off, so 101 is refused although the value stored below would
  // be 0.
  if (profile.MaxReconnectTries < 0 || profile.MaxReconnectTries > 100) {
    return Error::New("reconnect attempts must be 0\u2013100");
  }
  if (config.LogFile.empty()) config.LogFile = guiCoreLogPath();
  // With AutoReconnect off the saved count is ignored: 5 tries become 0.
  config.MaxReconnectTries = profile.AutoReconnect ? profile.MaxReconnectTries : 0;
  if (Error err = config.Validate()) return err;
  return config;
}

std::string formatGUIEndpoint(std::string_view host, int64_t port) {
  std::string_view trimmed = TrimSpace(host);
  // Without brackets, the colons of an IPv6 address would run into the one before the port.
  if (trimmed.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", trimmed, port);
  return Sprintf("%s:%d", trimmed, port);
}

}  // namespace velora
