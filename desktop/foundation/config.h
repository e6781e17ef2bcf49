// The client configuration record.
//
// `Config` describes one connection and, for an enrolled device, its managed services.
// `DefaultConfig` builds it with the built-in defaults, the loader (config_file.h)
// fills it from a file, and `Validate` checks it before a connection is attempted.
//
// Config carries no lock: it is built and validated on one thread before a client is
// created; afterwards the client's threads read it and the set-up thread writes the
// tunnel addresses (LocalIP, RemoteIP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/foundation/dns_proxy_config.h"
#include "desktop/foundation/gateway_config.h"
#include "desktop/foundation/route_sync_config.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

// Fields in file order; the comment names the key. Durations are whole seconds.
struct Config {
  std::string DeviceID;                               // device_id (omitted when empty)
  std::string AccountID;                              // account_id (omitted when empty)
  RouteSyncConfig RouteSync;                          // route_sync
  GatewayConfig Gateway;                              // gateway
  std::optional<LANPairVisitorConfig> LANPairVisitor; // lan_pair_visitor (omitted when absent)
  std::string ServerHost;                             // server_host
  int64_t ServerPort = 0;                             // server_port
  std::string Username;                               // username
  std::string Password;                               // password
  std::string LogFile;                                // log_file
  std::string LogLevel;                               // log_level
  std::string Language;                               // language
  bool AutoConnect = false;                           // auto_connect
  int64_t KeepAlive = 0;                              // keep_alive
  int64_t Timeout = 0;                                // timeout
  int64_t RetryCount = 0;                             // retry_count
  std::string CertFile;                               // cert_file
  std::string KeyFile;                                // key_file
  std::string CACertFile;                             // ca_cert_file
  bool VerifyCert = false;                            // verify_cert
  std::string TunInterface;                           // tun_interface
  std::string LocalIP;                                // local_ip
  std::string RemoteIP;                               // remote_ip
  std::vector<std::string> DNS;                       // dns
  bool OverrideServerDNS = false;                     // override_server_dns
  bool SetDefaultRoute = false;                       // set_default_route
  int64_t RouteMetric = 0;                            // route_metric
  int64_t MTU = 0;                                    // mtu
  bool BackupDNS = false;                             // backup_dns
  bool RestoreOnExit = false;                         // restore_on_exit
  bool EnableIPv6 = false;                            // enable_ipv6
  bool ManageIPv6 = false;                            // manage_ipv6
  std::string PhysicalInterface;                      // physical_interface (omitted when empty)
  bool UserspaceRouting = false;                      // userspace_routing
  bool ProtectLocalNetwork = false;                   // protect_local_network
  bool ProtectManagementSSH = false;                  // protect_management_ssh
  std::vector<std::string> LocalNetworks;             // local_networks
  bool AutoDetectLocal = false;                       // auto_detect_local
  bool AutoInstallTAP = false;                        // auto_install_tap (carried, not read)
  std::string TAPDriverURL;                           // tap_driver_url (carried, not read)
  std::string TAPDriverPath;                          // tap_driver_path (carried, not read)
  std::vector<std::string> ExcludeRoutes;             // exclude_routes
  std::string ExcludeRoutesURL;                       // exclude_routes_url
  int64_t WorkerThreads = 0;                          // worker_threads
  int64_t StatsInterval = 0;                          // stats_interval
  bool EnableZeroCopy = false;                        // enable_zero_copy
  int64_t MaxReconnectTries = 0;                      // max_reconnect_tries
  int64_t ReconnectDelay = 0;                         // reconnect_delay
  bool EnableRouteMonitor = false;                    // enable_route_monitor
  int64_t RouteMonitorInterval = 0;                   // route_monitor_interval
  int64_t RouteRecoveryCooldown = 0;                  // route_recovery_cooldown
  int64_t MaxRouteRecoveryFail = 0;                   // max_route_recovery_fail
  bool VerifyAfterRecovery = false;                   // verify_after_recovery
  bool Daemon = false;                                // daemon
  velora::DnsProxyConfig DnsProxyConfig;              // dns_proxy

  // Checks the configuration before a connection; returns the first failure. Replaces
  // PhysicalInterface by its normalised form and changes nothing else. Messages are in
  // the language of TranslateGlobal.
  Error Validate();

  // "SSTP Config: host:port (User: name)" in the language of TranslateGlobal. Never
  // contains the password.
  std::string String() const;

  // Writes the configuration as flat JSON (two-space indentation) through the atomic
  // writer with mode 0600 (the private access list on Windows); the old file stays
  // intact when the save fails. A path that is a symbolic link keeps the link (its
  // target is replaced) and an existing file keeps its owner. Checks the MTU first. A
  // protected LAN configuration goes to saveProtectedGatewayConfig.
  Error SaveConfig(const std::string& path) const;
  // The protected form of SaveConfig: a private temporary file in the target's folder,
  // flushed and renamed over the target; nothing is left behind on failure. A link at
  // the path is replaced, never followed, and the file belongs to the saver: the loader
  // accepts protected configurations only from such a file.
  Error saveProtectedGatewayConfig(const std::string& path) const;

  // Downloads the exclude-route feed named by ExcludeRoutesURL (when set) and appends
  // its new entries to ExcludeRoutes. A context that has ended returns its error.
  Error loadRemoteExcludeRoutesContext(const Ctx& ctx);
  Error loadRemoteExcludeRoutes() { return loadRemoteExcludeRoutesContext(Context::Background()); }

  // True when the file must be owner-protected: gateway mode "nat_services" or
  // "paired_services", or a lan_pair_visitor section at all.
  bool hasProtectedLANConfig() const;
};

// The built-in defaults (server port 11443; a file that omits the port gets 443).
Config DefaultConfig();

// Success or the MTU failure in `language` ("zh" built in, other languages through
// their embedded table, English otherwise). An MTU of 0 means "not set" and passes.
Error validateTunnelMTU(int64_t mtu, bool ipv6_enabled, std::string_view language);

}  // namespace velora
