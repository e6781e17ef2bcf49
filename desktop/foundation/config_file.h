// Loading a configuration file: YAML or JSON, flat or in the older sectioned layout,
// over the defaults (with server port 443 for files), then the tunnel overrides, the
// owner-protection proof of LAN configurations, validation and the exclude-route feed.
// Saving is Config::SaveConfig (config.h).
//
// All operations run on the caller's thread and share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/foundation/config.h"
#include "internal/runtime/result.h"

namespace velora {

struct LoadConfigOptions {
  bool SkipRemoteRoutes = false;       // do not download the exclude-route feed
  bool SkipValidation = false;         // do not run Validate
  std::optional<bool> IPv6Override;    // replaces enable_ipv6 when given
  std::optional<int64_t> MTUOverride;  // replaces mtu when given
};

// The bytes of the configuration file `path`: a regular file (a device, folder or pipe is
// refused before it is opened), read to at most one byte past the document limit so that
// an oversized file costs no more than that and fails the parse with the size limit.
// Its failure names the file and carries ConfigReadFailure, so that callers that name the
// file themselves for other failures do not name it twice.
struct ConfigReadFailure {};
Result<std::string> readConfigFileBytes(const std::string& path);

// Parses `bytes` (the content of `path`): ".yml"/".yaml" as YAML documents, ".json" as
// JSON straight onto the defaults, anything else as a YAML document and then as JSON.
// A failed load returns no Config.
Result<Config> parseConfigFile(const std::string& path, std::string_view bytes, const LoadConfigOptions& options);

// A YAML (or JSON) document, flat or sectioned, read over the defaults with port 443.
Result<Config> loadYAMLConfig(std::string_view bytes);

// IPv6 first, then MTU.
void applyTunnelOverrides(Config& config, const LoadConfigOptions& options);

}  // namespace velora
