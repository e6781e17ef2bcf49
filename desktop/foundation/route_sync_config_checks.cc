// The `route_sync` section: its normal form (the default journal path) and its check
// against the rest of the configuration.
#include <algorithm>
#include <cctype>

#include "desktop/foundation/config.h"
#include "desktop/foundation/config_section_checks.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/foundation/route_sync_config.h"

namespace velora {

namespace {

bool lowerHexOf(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A registered device: lower-case 32-digit device id, an account id of 1 to 128 bytes
// without surrounding white space or control characters, the device user name, a
// password and a verified server certificate.
bool registeredDeviceIdentity(const Config& c) {
  const std::string& account = c.AccountID;
  const bool account_ok = !account.empty() && account.size() <= 128 &&
                          !std::isspace(static_cast<unsigned char>(account.front())) &&
                          !std::isspace(static_cast<unsigned char>(account.back())) &&
                          std::none_of(account.begin(), account.end(),
                                       [](char ch) { return controlByte(static_cast<unsigned char>(ch)); });
  return lowerHexOf(c.DeviceID, 32) && account_ok && c.Username == "device_" + c.DeviceID && !c.Password.empty() &&
         c.VerifyCert;
}

// An https base URL with a host and no user information, query or fragment.
bool httpsControlBase(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  if (url.find_first_of("?#") != std::string::npos) return false;
  if (std::any_of(url.begin(), url.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return controlByte(c) || c == ' ' || c == '\\';
      })) {
    return false;
  }
  const std::string authority = url.substr(kScheme.size(), url.find('/', kScheme.size()) - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
    return true;
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535) {
      return false;
    }
    host = host.substr(0, colon);
  }
  return !host.empty();
}

}  // namespace

RouteSyncConfig normalizedRouteSyncConfig(const RouteSyncConfig& section, const std::string& device_id) {
  RouteSyncConfig out = section;
  if (out.StateFile.empty() && !device_id.empty()) {
#ifdef _WIN32
    constexpr char kSeparator = '\\';
#else
    constexpr char kSeparator = '/';
#endif
    out.StateFile = advancedDefaultStateDir("routes") + kSeparator + device_id + ".json";
  }
  return out;
}

bool routeSyncCleanAbsolutePath(const std::string& path, const std::string& platform) {
  const bool windows = platform == "windows";
  const char sep = windows ? '\\' : '/';
  size_t start = 0;
  if (windows) {
    if (path.find('/') != std::string::npos) return false;
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\') {
      return false;
    }
    start = 3;
  } else {
    if (path.empty() || path[0] != '/') return false;
    start = 1;
  }
  if (path.size() == start) return true;
  if (path.back() == sep) return false;
  for (size_t i = start; i <= path.size();) {
    const size_t next = std::min(path.find(sep, i), path.size());
    const std::string part = path.substr(i, next - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = next + 1;
  }
  return true;
}

Error validateRouteSyncConfigForPlatform(const Config& config, std::string_view platform) {
  const RouteSyncConfig section = normalizedRouteSyncConfig(config.RouteSync, config.DeviceID);
  if ((!config.RouteSync.StateFile.empty() || section.Enabled) &&
      !routeSyncCleanAbsolutePath(section.StateFile, std::string(platform))) {
    return Error::New("route_sync.state_file must be a clean absolute path");
  }
  if (!section.Enabled) return {};
  if (!registeredDeviceIdentity(config)) {
    return Error::New("route sync requires registered device/account credentials and verify_cert=true");
  }
  if (!httpsControlBase(section.ControlURL)) {
    return Error::New("route_sync.control_url must be an HTTPS control API base URL");
  }
  if (config.Gateway.Enabled) return Error::New("route sync requires gateway.enabled=false");
  // The full tunnel runs over the owned-route journal and adapter DNS of Windows and
  // Linux (rtnetlink and the resolver file); elsewhere it has no route backend.
  if (config.SetDefaultRoute && platform != "windows" && platform != "linux") {
    return Error::New("route sync full-tunnel policy is supported only on Windows and Linux");
  }
  return {};
}

}  // namespace velora
