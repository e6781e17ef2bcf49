/*
 * Turns the bytes of a configuration file into a Config and writes a Config back to disk. A load
 * runs in a fixed order: size check, decoding over the file defaults, tunnel overrides, the
 * protection proof for LAN configurations, validation and last the exclude-route feed; the first
 * error ends it and no Config is returned. YAML is parsed into a flat JSON document first, so both
 * forms end in the same JSON decoding. The feed is a process-wide hook that has to be set before a
 * load that needs it.
 */
#include "desktop/foundation/config_file.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/foundation/config_json.h"
#include "desktop/foundation/exclude_route_feed.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/foundation/translator.h"
#include "internal/configdocument/configdocument.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

namespace doc = configdocument;

// Guards g_feed, which one thread may replace while another is loading.
std::mutex g_feed_mu;
ExcludeRouteFeed g_feed;

Config FileDefaults() {
  Config c = DefaultConfig();
  c.ServerPort = 443;
  return c;
}

// The lower-case extension: from the last full stop, when no separator follows it.
std::string ExtensionOf(std::string_view path) {
  size_t dot = path.rfind('.');
  // A dot in a folder name does not count: "conf.d/client" has no extension, while
  // "conf.d/client.JSON" gives ".json".
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  std::string ext;
  for (char c : path.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return ext;
}

// Numbers as a JSON writer prints them: an integral float comes out without a
// fraction, so it reads back as an integer.
void IntegralFloatsAsIntegers(doc::Document& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 1400.0 becomes 1400, while 1400.5 stays a float. The bound lies just below 2^63 (about
    // 9.22e18), so the cast cannot overflow.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) v = static_cast<int64_t>(d);
    return;
  }
  if (v.is_structured()) {
    for (doc::Document& child : v) IntegralFloatsAsIntegers(child);
  }
}

Error WithCause(std::string text, const Error& cause) { return Error::WithCauses(std::move(text), {cause}); }

// Proves that `bytes` are the current content of an owner-protected file, by the same
// rules as every private state file and its folder.
Error VerifyProtectedSource(const std::string& path, std::string_view bytes) {
  if (Error err = routeSyncStateDirectory(path)) {
    return Errorf("LAN service policy requires an owner-protected configuration directory: %w", err);
  }
  Result<PrivateFile> file = advancedOpenVerifiedFile(path, 0);
  if (!file.ok()) {
    return Errorf("LAN service policy requires an owner-protected configuration file: %w", file.error());
  }
  // Asking for one byte more than expected keeps a file that has grown from passing as equal on
  // its first part.
  Result<std::string> content = advancedReadFile(*file, bytes.size() + 1);
  if (!content.ok() || *content != bytes) {
    return Error::New("LAN service policy configuration changed while being verified");
  }
  return {};
}

}  // namespace

void SetExcludeRouteFeed(ExcludeRouteFeed feed) {
  std::lock_guard lock(g_feed_mu);
  g_feed = std::move(feed);
}

Error Config::loadRemoteExcludeRoutesContext(const Ctx& ctx) {
  // Cancellation is reported even when there is no URL to fetch.
  if (Error err = ctx->Err()) return err;
  if (ExcludeRoutesURL.empty()) return {};
  ExcludeRouteFeed feed;
  {
    // The hook is copied under the lock and called after its release, so a slow feed does not
    // block SetExcludeRouteFeed, and a hook replaced meanwhile stays alive for this call.
    std::lock_guard lock(g_feed_mu);
    feed = g_feed;
  }
  if (!feed) return kErrExcludeRouteFeedUnavailable;
  return feed(*this, ctx);
}

Result<Config> loadYAMLConfig(std::string_view bytes) {
  auto parsed = doc::Parse(bytes);
  if (!parsed.ok()) return parsed.error();
  doc::Document flat = std::move(parsed->flat);
  if (parsed->sectioned) {
    // Put back two values that flattening drops.
    const doc::Document* mtu = doc::at(parsed->document, "network.mtu");
    // A negative mtu is put back so that validation can refuse it; otherwise -1 would vanish and
    // the default would load unnoticed. Unsigned numbers also count as integers here, and one
    // above the int64_t range would turn negative when converted, so they are ruled out first.
    if (mtu != nullptr && mtu->is_number_integer() && !mtu->is_number_unsigned() && mtu->get<int64_t>() < 0) {
      flat["mtu"] = *mtu;
    }
    for (const char* key : {"local_upstreams", "cn_upstreams"}) {
      const doc::Document* list = doc::at(parsed->document, std::string("dns_proxy.") + key);
      auto section = flat.find("dns_proxy");
      // An explicit empty list is restored only where the flat document already has a dns_proxy
      // object to hold it.
      if (list != nullptr && list->is_array() && list->empty() && section != flat.end() && section->is_object()) {
        (*section)[key] = doc::Document::array();
      }
    }
  }
  IntegralFloatsAsIntegers(flat);
  Config config = FileDefaults();
  if (Error err = DecodeConfigJSON(flat, config)) return err;
  return config;
}

void applyTunnelOverrides(Config& config, const LoadConfigOptions& options) {
  // The test is whether an override was given, not its value, so false and 0 replace the file's
  // setting too.
  if (options.IPv6Override) config.EnableIPv6 = *options.IPv6Override;
  if (options.MTUOverride) config.MTU = *options.MTUOverride;
}

Result<std::string> readConfigFileBytes(const std::string& path) {
  const auto failed = [&](const std::string& cause) {
    return Error::WithPayload(TranslateGlobal("config.read_config_failed", path, Error::New(cause)), ConfigReadFailure{});
  };
  const std::filesystem::path file = PathFromUtf8(path);
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);  // follows links
  if (ec) return failed(ec.message());
  if (!std::filesystem::is_regular_file(status)) return failed("not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed(std::strerror(errno));
  std::string bytes(configdocument::kMaxDocumentBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends in eof and fail, which is the normal case; only bad means
  // that reading broke.
  if (in.bad()) return failed(std::strerror(errno));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

Result<Config> parseConfigFile(const std::string& path, std::string_view bytes, const LoadConfigOptions& options) {
  std::string ext = ExtensionOf(path);
  Config config;
  Error read_error;
  if (bytes.size() > configdocument::kMaxDocumentBytes) {
    read_error = configdocument::kErrSizeLimit;  // JSON too: no form is read past the limit
  } else if (ext == ".json") {
    config = FileDefaults();
    read_error = UnmarshalConfigJSON(bytes, config);
  } else {
    auto loaded = loadYAMLConfig(bytes);
    if (loaded.ok()) {
      config = std::move(loaded).value();
    } else if (ext == ".yml" || ext == ".yaml") {
      read_error = loaded.error();
    } else {
      // The JSON attempt starts from fresh file defaults, and its error is the one reported; the
      // YAML error is dropped.
      config = FileDefaults();
      read_error = UnmarshalConfigJSON(bytes, config);
    }
  }
  if (read_error) return WithCause(TranslateGlobal("config.parse_config_failed", read_error), read_error);

  // Overrides come before validation, so the combination that will be used is what gets checked.
  applyTunnelOverrides(config, options);
  if (config.hasProtectedLANConfig()) {
    // The proof opens `path` again, so a LAN configuration needs the real file there even when the
    // bytes are already in hand, and SkipValidation does not turn this off.
    if (Error err = VerifyProtectedSource(path, bytes)) return err;
  }
  if (!options.SkipValidation) {
    if (Error err = config.Validate()) {
      return WithCause(TranslateGlobal("config.validate_config_failed", err), err);
    }
  }
  if (!options.SkipRemoteRoutes) {
    // With validation on, a refused configuration never reaches the feed.
    if (Error err = config.loadRemoteExcludeRoutes()) return err;
  }
  return config;
}

Error Config::SaveConfig(const std::string& path) const {
  // Checked before any write, so a refused MTU leaves the existing file as it was.
  if (Error err = validateTunnelMTU(MTU, EnableIPv6, GlobalTranslator()->GetLanguage())) return err;
  if (hasProtectedLANConfig()) return saveProtectedGatewayConfig(path);
  if (Error err = WriteUserFileAtomic(path, MarshalConfigFile(*this), 0600)) {
    return WithCause(TranslateGlobal("config.save_config_file_failed", err), err);
  }
  return {};
}

Error Config::saveProtectedGatewayConfig(const std::string& path) const {
  // SaveConfig has already checked the MTU. The error goes back as it is, without the translated
  // save message that an ordinary save adds.
  return WriteFileAtomic(path, MarshalConfigFile(*this), 0600);
}

}  // namespace velora
