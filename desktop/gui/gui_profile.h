// Desktop profiles: one saved connection as the window shows and edits it.
//
// A GUIProfile is a flat set of the settings the page edits directly plus an optional
// base configuration (GUIBaseConfig) carrying every other client setting. It never
// holds a password: the password lives in the credential store under
// guiCredentialKey(profile), and the base configuration drops any password on every
// read, copy and write.
//
// Two JSON forms share one field list (gui_profile.cc): the page form with every key,
// and the disk form of gui-profiles.json without "credentialAvailable" and with the
// disk reading defaults (port 443, verifyCertificate true, routeMetric 100 when absent,
// physicalInterface from the base configuration when absent).
//
// Plain data and pure functions; callers own the records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

using GUIJson = nlohmann::ordered_json;

// The same fields as Config; only its JSON handling differs (see EncodeGUIBaseConfig).
// Invariant: Password is always empty.
struct GUIBaseConfig : Config {
  GUIBaseConfig() = default;
  explicit GUIBaseConfig(Config config) : Config(std::move(config)) { Password.clear(); }
};

// Config's JSON form without "password", top-level keys in ascending byte order, nested
// sections in Config's own order.
GUIJson EncodeGUIBaseConfig(const GUIBaseConfig& base);
// Decodes over DefaultConfig with "manage_ipv6" true and empties the password.
Result<GUIBaseConfig> DecodeGUIBaseConfig(const GUIJson& doc);

struct GUIProfile {
  std::string PhysicalInterface;             // "physicalInterface", always written
  std::string ManagementURL;                 // "managementURL", omitted when empty
  std::optional<bool> EnableIPv6;            // "enableIPv6", omitted when unset
  std::optional<bool> ManageIPv6;            // "manageIPv6", omitted when unset
  std::string CACertFile;                    // "caCertFile", omitted when empty
  std::vector<std::string> ExcludeRoutes;    // "excludeRoutes"
  std::string ExcludeRoutesURL;              // "excludeRoutesURL", omitted when empty
  int64_t MaxReconnectTries = 0;             // "maxReconnectTries"
  int64_t ReconnectDelay = 0;                // "reconnectDelay", seconds
  std::string LogLevel;                      // "logLevel"
  std::optional<GUIBaseConfig> BaseConfig;   // "baseConfig", omitted when absent
  std::string ID;                            // "id", omitted when empty
  std::string Name;                          // "name", omitted when empty
  std::string Server;                        // "server"
  int64_t Port = 0;                          // "port"
  std::string Username;                      // "username"
  bool RememberPassword = false;             // "rememberPassword"
  bool CredentialAvailable = false;          // "credentialAvailable", never stored
  bool VerifyCertificate = false;            // "verifyCertificate"
  std::vector<std::string> DNSServers;       // "dnsServers"
  bool SetDefaultRoute = false;              // "setDefaultRoute"
  int64_t MTU = 0;                           // "mtu"
  int64_t RouteMetric = 0;                   // "routeMetric"
  bool AutoReconnect = false;                // "autoReconnect"
  std::string Language;                      // "language"
};

// "GUI profile not found": the stores' missing-profile answers wrap this value.
extern const Error errGUIProfileNotFound;

GUIProfile DefaultGUIProfile();
GUIProfile normalizeGUIProfile(GUIProfile profile);
// A deep copy of the base configuration through its JSON form; none when that fails.
std::optional<GUIBaseConfig> cloneGUIBaseConfig(const std::optional<GUIBaseConfig>& base);
// A deep copy, not normalised.
GUIProfile cloneGUIProfile(const GUIProfile& profile);

// Gateway mode "nat_services" or "paired_services", or a LAN-pair visitor section.
bool isLANServiceGUIProfile(const GUIProfile& profile);

// The page form: the 25 keys in field order.
GUIJson GUIProfileToJSON(const GUIProfile& profile);
Result<GUIProfile> GUIProfileFromJSON(const GUIJson& doc);

// The disk form: normalised, without "credentialAvailable", physicalInterface and
// routeMetric always written.
GUIJson toDiskGUIProfile(const GUIProfile& profile);
// Reads a stored profile with the disk defaults and normalises it.
Result<GUIProfile> fromDiskGUIProfile(const GUIJson& doc);

// <user configuration folder>/corvel/gui-profiles.json, or
// "resolve user configuration directory: %w".
Result<std::string> DefaultGUIProfilePath();

// "profile/<id>/<32 hex digits>": the first 16 bytes of SHA-256 over the normalised
// lower-case server, ":", the port, one zero byte and the user name.
std::string guiCredentialKey(const GUIProfile& profile);

}  // namespace velora
