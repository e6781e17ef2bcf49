/*
 * Turns the gateway state into JSON text and back, and keeps that text in a file. Reading checks
 * the file's type and size, parses the text, fills a gatewayState in DecodeRecord and passes it to
 * CheckRecord. DecodeRecord judges the JSON types and CheckRecord the meaning, so a state is
 * returned only when both accept it. The encoder applies none of these rules: it writes the state
 * as it is given.
 */
#include "desktop/network/gateway/gateway_journal.h"

#include "desktop/network/gateway/gateway_windows_state.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/foundation/config.h"
#include "desktop/foundation/config_json.h"
#include "desktop/foundation/os/private_files.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

using JournalJson = nlohmann::ordered_json;

const Error kDecodeFailed = Error::New("invalid gateway journal encoding");

bool OwnerValid(std::string_view owner) {
  return owner.size() == 16 &&
         std::all_of(owner.begin(), owner.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Goes through a whole Config so that the section gets its members from the general configuration
// encoder; the other sections are dropped.
JournalJson EncodeSection(const GatewayConfig& section) {
  Config holder;
  holder.Gateway = section;
  return EncodeConfigJSON(holder)["gateway"];
}

Result<GatewayConfig> DecodeSection(const JournalJson& section) {
  if (!section.is_object()) return kDecodeFailed;
  Config holder;
  // Decoding starts from GatewayConfig's own defaults, not from values that Config may set for the
  // section.
  holder.Gateway = {};
  if (Error err = DecodeConfigJSON(JournalJson{{"gateway", section}}, holder)) return err;
  return holder.Gateway;
}

// An explicit null counts as absent. The pointer leads into the object and is valid only as long
// as that object lives.
const JournalJson* Member(const JournalJson& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A text member; absent gives "".
bool Text(const JournalJson& object, const char* key, std::string& out) {
  // On absence the output keeps its earlier value, so the empty result depends on the caller's
  // field starting out empty.
  const JournalJson* m = Member(object, key);
  if (m == nullptr) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

// Members it does not know are ignored. Apart from version and forwarding_before, an absent member
// leaves the default of gatewayState.
Result<gatewayState> DecodeRecord(const JournalJson& doc) {
  if (!doc.is_object()) return kDecodeFailed;
  gatewayState state;
  const JournalJson* version = Member(doc, "version");
  // An absent version becomes 0, not the default 1, and CheckRecord then refuses it. The range
  // check comes before the cast to int, so a large number cannot wrap into a valid version.
  auto v = version ? jsontext::Int64(*version) : std::optional<int64_t>(0);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return kDecodeFailed;
  state.version = static_cast<int>(*v);
  const JournalJson* spec = Member(doc, "spec");
  if (spec != nullptr && !spec->is_object()) return kDecodeFailed;
  if (!Text(doc, "owner", state.owner) || !Text(doc, "recorded_phase", state.recorded_phase) ||
      !Text(doc, "forwarding_before", state.forwarding_before)) {
    return kDecodeFailed;
  }
  // Without this, an absent member would leave the default "0", which CheckRecord accepts. The
  // empty string is refused, so a journal has to state the saved value.
  if (Member(doc, "forwarding_before") == nullptr) state.forwarding_before.clear();
  if (const JournalJson* changed = Member(doc, "forwarding_changed")) {
    if (!changed->is_boolean()) return kDecodeFailed;
    state.forwarding_changed = changed->get<bool>();
  }
  if (spec != nullptr) {
    if (!Text(*spec, "platform", state.spec.platform) || !Text(*spec, "tun", state.spec.tun) ||
        !Text(*spec, "vpn_ip", state.spec.vpn_ip) || !Text(*spec, "vpn_ipv6", state.spec.vpn_ipv6)) {
      return kDecodeFailed;
    }
    if (const JournalJson* section = Member(*spec, "config")) {
      auto decoded = DecodeSection(*section);
      if (!decoded.ok()) return decoded.error();
      state.spec.config = std::move(*decoded);
    }
  }
  if (const JournalJson* windows = Member(doc, "windows")) {
    if (!windows->is_object()) return kDecodeFailed;
    // Only the outer type is checked here; for the windows platform CheckRecord has the content
    // validated.
    state.windows_json = jsontext::Dump(*windows);
  }
  if (const JournalJson* routes = Member(doc, "routes")) {
    if (!routes->is_object()) return kDecodeFailed;
    for (const auto& [key, value] : routes->items()) {
      if (!value.is_string()) return kDecodeFailed;
      state.routes[key] = value.get<std::string>();
    }
  }
  return state;
}

// Checks the fields against each other and returns the first failure. Version 2 is accepted only
// together with the platform "windows".
Error CheckRecord(const gatewayState& s) {
  const bool version_ok = s.version == 1 || (s.version == 2 && s.spec.platform == "windows");
  if (!version_ok || !OwnerValid(s.owner)) return Error::New("unknown gateway journal version or ownership");
  if (Error err = validateGatewaySpec(s.spec)) return err;
  if (s.forwarding_before != "0" && s.forwarding_before != "1") return Error::New("invalid saved forwarding value");
  const std::string& mode = s.spec.config.Mode;
  // These two modes must leave the forwarding setting alone, so even a saved "1" without a change
  // is refused.
  if ((mode == "paired_services" || mode == "routed") && (s.forwarding_before != "0" || s.forwarding_changed)) {
    return Error::New("paired gateway journal cannot own forwarding");
  }
  if (s.spec.platform == "windows") {
    if (s.windows_json.empty()) return Error::New("invalid Windows gateway identity");
    if (Error err = validateWindowsGatewayState(s)) return err;
  }
  // A recorded change means that forwarding was off and that the configuration allowed switching
  // it on. With changed set, a saved "1" fails, and so does "0" without ManageForwarding.
  if (s.forwarding_changed && (!s.spec.config.ManageForwarding || s.forwarding_before != "0")) {
    return Error::New("invalid forwarding ownership in gateway journal");
  }
  const auto& sources = s.spec.config.AllowedSources;
  // Prefixes are compared as text, so a route must be spelled exactly like its configured source.
  // A source without a route is accepted.
  for (const auto& [prefix, state] : s.routes) {
    const bool known = std::find(sources.begin(), sources.end(), prefix) != sources.end();
    const bool valid = state == kGatewayRoutePending || state == kGatewayRouteCreated || state == kGatewayRouteBorrowed;
    if (!known || !valid) return Error::New("invalid gateway route journal");
  }
  return {};
}

}  // namespace

JournalJson gatewaySpecJSON(const gatewaySpec& spec) {
  JournalJson out;
  out["config"] = EncodeSection(spec.config);
  out["platform"] = spec.platform;
  out["tun"] = spec.tun;
  out["vpn_ip"] = spec.vpn_ip;
  // Left out when empty; the reader then keeps "", so the round trip still gives an equal spec.
  if (!spec.vpn_ipv6.empty()) out["vpn_ipv6"] = spec.vpn_ipv6;
  return out;
}

JournalJson gatewayStateJSON(const gatewayState& s) {
  JournalJson doc;
  doc["version"] = s.version;
  doc["owner"] = s.owner;
  doc["spec"] = gatewaySpecJSON(s.spec);
  doc["recorded_phase"] = s.recorded_phase;
  doc["forwarding_before"] = s.forwarding_before;
  doc["forwarding_changed"] = s.forwarding_changed;
  // Embedded as a JSON value, not as a quoted string, because DecodeRecord accepts only an object
  // here.
  if (!s.windows_json.empty()) doc["windows"] = jsontext::ParseOrdered(s.windows_json, false);
  // Starts as an object so that an empty map is written as {} and not as null.
  JournalJson routes = JournalJson::object();
  for (const auto& [prefix, state] : s.routes) routes[prefix] = state;  // std::map: ascending keys
  doc["routes"] = std::move(routes);
  return doc;
}

std::string encodeGatewayState(const gatewayState& s) { return jsontext::Dump(gatewayStateJSON(s), 2); }

Result<gatewayState> decodeGatewayState(std::string_view bytes) {
  // Checked before parsing, which bounds the parser's work; exactly 1048576 bytes still pass.
  if (bytes.size() > kGatewayJournalMaxBytes) return Error::New("invalid gateway state file size");
  JournalJson doc = jsontext::ParseOrdered(bytes, false);
  if (doc.is_discarded()) return Error::New("invalid gateway journal JSON");
  auto state = DecodeRecord(doc);
  if (!state.ok()) return state.error();
  if (Error err = CheckRecord(*state)) return err;
  return state;
}

Result<bool> gatewayStatePresent(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(PathFromUtf8(path), ec);
  // A missing path can set the error code as well as the not_found type, so that code is no
  // failure. A dangling link counts as present.
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("stat %s: %s", path, ec.message());
  return status.type() != std::filesystem::file_type::not_found;
}

Error writeGatewayState(const std::string& path, const gatewayState& state) {
  const std::string bytes = encodeGatewayState(state);
  std::error_code ec;
  auto status = std::filesystem::symlink_status(PathFromUtf8(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("stat %s: %s", path, ec.message());
  // A symbolic link is refused here too, since symlink_status looks at the link and not at its
  // target.
  if (status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::regular) {
    return Error::New("gateway state must be a regular file");
  }
  if (Error err = routeSyncStateDirectory(path)) return err;
  return WriteFileAtomic(path, bytes, 0600);
}

Result<gatewayState> readGatewayState(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(PathFromUtf8(path), ec);
  // Absence is an error here, unlike in gatewayStatePresent and writeGatewayState.
  if (ec) return Errorf("stat %s: %s", path, ec.message());
  if (status.type() != std::filesystem::file_type::regular) return Error::New("invalid gateway state file");
  const uintmax_t size = std::filesystem::file_size(PathFromUtf8(path), ec);
  if (ec || size > kGatewayJournalMaxBytes) return Error::New("invalid gateway state file");
  auto file = advancedOpenVerifiedFile(path, 0);
  if (!file.ok()) return file.error();
  // Asks for one byte more than the limit, so a file that grew after the size check shows up as
  // 1048577 bytes and is refused instead of being cut off and parsed.
  auto bytes = advancedReadFile(*file, kGatewayJournalMaxBytes + 1);
  if (!bytes.ok() || bytes->size() > kGatewayJournalMaxBytes) return Error::New("invalid gateway state file size");
  return decodeGatewayState(*bytes);
}

}  // namespace velora
