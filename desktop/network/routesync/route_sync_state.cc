/*
 * Stores the route journal as JSON and accepts it back only if it passes strict checks. Writing
 * checks the directory and the existing path, encodes the state and replaces the file atomically;
 * reading opens and checks the file, bounds its size and decodes it. Decoding goes from syntax to
 * field types, then to the identity of the record, and last to its routes, singly and together.
 * Unknown keys are refused, so a new field must be added to the encoder and the field reader
 * together.
 */
#include "desktop/network/routesync/route_sync_state.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "desktop/foundation/os/private_files.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/utf8.h"

namespace velora {

namespace {

// Shared by all the identity checks, so the caller cannot tell from it which one failed.
const Error kErrIdentity = Error::New("invalid route journal identity or ownership fingerprint");

// Code points that count as letters or digits of an adapter name beyond ASCII: any
// non-ASCII rune outside the Latin-1 symbols and the punctuation, symbol and quote blocks.
bool nameRune(int32_t r, bool first) {
  if (r < 0) return false;
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    if (first) return false;
    return c == '_' || c == '.' || c == ' ' || c == '(' || c == ')' || c == '{' || c == '}' || c == '-';
  }
  if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
  // The last range is open-ended, so everything from U+FFF0 upwards is refused, including the
  // supplementary planes.
  if ((r >= 0x2000 && r <= 0x2BFF) || (r >= 0x3000 && r <= 0x303F) || (r >= 0xFE00 && r <= 0xFE6F) ||
      (r >= 0xFF00 && r <= 0xFF0F) || (r >= 0xFFF0)) {
    return false;
  }
  return true;
}

std::string jsonString(const std::string& text) {
  const std::string dumped = jsontext::Dump(nlohmann::json(text));
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// The first digit of a pair sets the high half of a byte and the second is merged in: "a7" gives
// 160, then 167. Uppercase is refused, so a value has one spelling. After a failure the output may
// be partly filled.
bool lowerHex16(const std::string& text, std::array<uint8_t, 16>* out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    (*out)[i / 2] = static_cast<uint8_t>((i % 2 == 0) ? v << 4 : ((*out)[i / 2] | v));
  }
  return true;
}

// Formatting the parsed address must give the input back, so an address is accepted in one
// spelling only and can be compared as text.
bool canonicalGlobalIPv4(const std::string& text) {
  std::optional<IPAddr> a = ParseIP(text);
  return a && a->is4 && IsGlobalUnicast(*a) && FormatIP(*a) == text;
}

bool canonicalGlobalIPv6(const std::string& text) {
  std::optional<IPAddr> a = ParseIP(text);
  return a && !a->is4 && !a->Is4In6() && a->zone.empty() && IsGlobalUnicast(*a) && FormatIP(*a) == text;
}

// Whether a journal key names an IPv6 prefix or address (IPv4-mapped forms excluded).
bool ipv6Key(const std::string& key) {
  // A key that parses neither as a prefix nor as an address gives false here and is left to the
  // route check that follows.
  std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(key);
  if (p) return !p->addr.is4 && !p->addr.Is4In6();
  std::optional<IPAddr> a = ParseIP(key);
  return a && !a->is4 && !a->Is4In6();
}

// Offset just past the first top-level object or array of `data`, or npos.
size_t firstValueEnd(const std::string& data) {
  // Brackets inside strings do not count, and a backslash protects the character after it. For
  // {"a":"}"}x the result is 9, just past the outer brace. Bracket kinds are not matched, so the
  // caller parses that part again.
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// Reads the fields of the record strictly: every key known, every value of its type.
Error decodeFields(const nlohmann::json& j, routeSyncState* s, bool* routes_present) {
  if (!j.is_object()) return Error::New("route journal: expected a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    auto text = [&](std::string* field) -> Error {
      if (!v.is_string()) return Error::New("route journal: " + key + " must be a string");
      *field = v.get<std::string>();
      return {};
    };
    Error err;
    if (key == "version" || key == "if_index") {
      std::optional<int64_t> n = jsontext::Int64(v);
      if (!n) return Error::New("route journal: " + key + " must be an integer");
      (key == "version" ? s->Version : s->IfIndex) = *n;
    } else if (key == "metric") {
      std::optional<int64_t> n = jsontext::Int64(v);
      // The range is checked before the cast, which would otherwise wrap 4294967296 to 0.
      if (!n || *n < 0 || *n > 0xFFFFFFFFll) return Error::New("route journal: metric must be an unsigned 32-bit integer");
      s->Metric = static_cast<uint32_t>(*n);
    } else if (key == "owner") err = text(&s->Owner);
    else if (key == "device_id") err = text(&s->DeviceID);
    else if (key == "platform") err = text(&s->Platform);
    else if (key == "state_file") err = text(&s->StateFile);
    else if (key == "boot_id") err = text(&s->BootID);
    else if (key == "tun") err = text(&s->TUN);
    else if (key == "vpn_ipv6") err = text(&s->VPNIPv6);
    else if (key == "vpn_ip") err = text(&s->VPNIP);
    else if (key == "routes") {
      // A null counts as absent: routes_present stays false and the record later fails the
      // identity check.
      if (v.is_null()) continue;
      if (!v.is_object()) return Error::New("route journal: routes must be an object");
      *routes_present = true;
      s->Routes.clear();
      for (auto r = v.begin(); r != v.end(); ++r) {
        if (!r.value().is_string()) return Error::New("route journal: route status must be a string");
        s->Routes[r.key()] = r.value().get<std::string>();
      }
    } else {
      return Error::New("route journal: unknown field " + jsonString(key));
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

// The same owner bytes give the same metric, so the decoder can recompute it; changing a formula
// makes journals already on disk invalid. Windows values run from 32768 to 49151: bytes 2 and 70
// give 32768 + 128 + 6 = 32902. The other platforms use 1073741824 to 2147483647.
uint32_t routeSyncMetric(const std::string& platform, const std::array<uint8_t, 16>& b) {
  if (platform == "windows") return 32768u + 64u * b[0] + (b[1] % 64u);
  return (1u << 30) + (static_cast<uint32_t>(b[0] % 64u) << 24) + (static_cast<uint32_t>(b[1]) << 16) +
         (static_cast<uint32_t>(b[2]) << 8) + b[3];
}

bool routeSyncInterfaceName(const std::string& name) {
  size_t i = 0;
  size_t runes = 0;
  while (i < name.size()) {
    size_t len = 1;
    const int32_t r = DecodeUtf8Rune(name, i, &len);
    if (!nameRune(r, runes == 0)) return false;
    ++runes;
    i += len;
  }
  // Counts characters and not bytes, so a name in a non-Latin script may take more than 256 bytes.
  // An empty name fails.
  return runes >= 1 && runes <= 256;
}

// Fixed field order and sorted routes make equal states encode to identical bytes.
std::string encodeRouteSyncState(const routeSyncState& s) {
  std::string out = "{\n";
  auto field = [&](const char* key, const std::string& value_json, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value_json;
    out += last ? "\n" : ",\n";
  };
  field("version", std::to_string(s.Version));
  field("owner", jsonString(s.Owner));
  field("device_id", jsonString(s.DeviceID));
  field("platform", jsonString(s.Platform));
  field("state_file", jsonString(s.StateFile));
  field("boot_id", jsonString(s.BootID));
  field("tun", jsonString(s.TUN));
  field("if_index", std::to_string(s.IfIndex));
  // Left out when empty; the decoder then leaves the field empty, which rules out IPv6 routes.
  if (!s.VPNIPv6.empty()) field("vpn_ipv6", jsonString(s.VPNIPv6));
  field("vpn_ip", jsonString(s.VPNIP));
  field("metric", std::to_string(s.Metric));
  std::string routes;
  // Written even when there are no routes, because the decoder refuses a record without this key.
  if (s.Routes.empty()) {
    routes = "{}";
  } else {
    routes = "{\n";
    size_t n = 0;
    for (const auto& [prefix, status] : s.Routes) {  // std::map: ascending byte order
      routes += "    " + jsonString(prefix) + ": " + jsonString(status);
      routes += ++n == s.Routes.size() ? "\n" : ",\n";
    }
    routes += "  }";
  }
  field("routes", routes, true);
  out += "}";
  return out;
}

Result<routeSyncState> decodeRouteSyncState(const std::string& path, const std::string& data) {
  if (data.size() > kRouteSyncJournalMaxBytes) return Error::New("invalid route journal size");
  nlohmann::json j = jsontext::Parse(data, nullptr, false);
  if (j.is_discarded()) {
    // Malformed, or a second value after the first: parse up to the end of the first
    // top-level object or array to tell the two apart.
    const size_t stop = firstValueEnd(data);
    // If the first value is valid by itself, the fault lies in what follows it, which gets its own
    // message.
    if (stop != std::string::npos && !jsontext::Parse(std::string_view(data).substr(0, stop), nullptr, false).is_discarded()) {
      return Error::New("trailing route journal data");
    }
    return Error::New("route journal: malformed JSON");
  }
  routeSyncState s;
  // Cleared so that a record without a version cannot pass on a default from the struct.
  s.Version = 0;
  bool routes_present = false;
  if (Error err = decodeFields(j, &s, &routes_present)) return err;

  std::array<uint8_t, 16> owner{};
  // The owner is decoded first because the metric check needs its bytes. The stored path must
  // equal the one being read, so a journal copied to another place is refused.
  const bool identity = lowerHex16(s.Owner, &owner) && s.Version == 1 && !s.DeviceID.empty() &&
                        (s.Platform == "linux" || s.Platform == "darwin" || s.Platform == "windows") &&
                        !s.BootID.empty() && s.BootID.size() <= 256 && s.IfIndex > 0 && routeSyncInterfaceName(s.TUN) &&
                        canonicalGlobalIPv4(s.VPNIP) && s.StateFile == path &&
                        s.Metric == routeSyncMetric(s.Platform, owner) && routes_present &&
                        s.Routes.size() <= kRouteSyncMaxRoutes;
  if (!identity) return kErrIdentity;
  if (!s.VPNIPv6.empty() && !canonicalGlobalIPv6(s.VPNIPv6)) return Error::New("invalid IPv6 route session address");
  std::vector<std::string> keys;
  keys.reserve(s.Routes.size());
  for (const auto& [key, status] : s.Routes) {
    if (ipv6Key(key) && s.VPNIPv6.empty()) return Error::New("IPv6 route journal lacks a negotiated address");
    Result<std::vector<routeSyncPrefix>> one = routeSyncPrefixes({key});
    // A key must come back unchanged, so only the canonical spelling of a prefix is accepted.
    if (!one.ok() || (*one)[0].text != key || (status != kRouteSyncPending && status != kRouteSyncCreated)) {
      return Error::New("invalid route journal entry");
    }
    keys.push_back(key);
  }
  Result<std::vector<routeSyncPrefix>> all = routeSyncPrefixes(keys);
  if (!all.ok()) return all.error();
  return s;
}

Error writeRouteSyncState(const std::string& path, const routeSyncState& state) {
  if (Error err = routeSyncStateDirectory(path)) return err;
  std::error_code ec;
  // Looks at the path itself without following a link. A missing file is normal before the first
  // write, while other errors stop the write.
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New("inspect route journal " + path + ": " + ec.message());
  }
  if (!ec && st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::regular) {
    return Error::New("route journal cannot be a symlink or special file");
  }
  // The atomic replacement leaves either the old journal or the complete new one, readable and
  // writable by its owner only.
  return WriteFileAtomic(path, encodeRouteSyncState(state), 0600);
}

Result<routeSyncState> readRouteSyncState(const std::string& path) {
  Result<PrivateFile> file = advancedOpenVerifiedFile(path, 0);
  if (!file.ok()) return file.error();
  if (Error err = advancedCheckFileAccess(*file, 0)) return err;
  // One byte more than the limit is requested, so an oversized file is noticed and not silently
  // cut to a length that would pass.
  Result<std::string> data = advancedReadFile(*file, kRouteSyncJournalMaxBytes + 1);
  if (!data.ok() || data->size() > kRouteSyncJournalMaxBytes) return Error::New("invalid route journal size");
  return decodeRouteSyncState(path, *data);
}

}  // namespace velora
