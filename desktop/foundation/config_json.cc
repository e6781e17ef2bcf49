/*
 * Turns Config and its nested records into ordered JSON and back, and builds the text of the saved
 * file. A VisitFields per record hands keys and fields to a visitor, so reading and writing share
 * one key list. Reading passes a FieldTable, which binds keys to decoders that write into the
 * record; writing passes an Encoder, which appends keys in visiting order. The Decode, Encode and
 * IsZero overloads are chosen by field type and recurse through lists, optionals and nested
 * records.
 */
#include "desktop/foundation/config_json.h"

#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Affects writing alone: Encoder consults the flag, while FieldTable ignores it, so an omitted key
// is still read when a file has it.
constexpr bool kOmitEmpty = true;

// One visitor per record lists its fields in file order: v(key, field, omit_empty).
template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, RouteSyncConfig>
void VisitFields(C& c, V& v) {
  // C is const when encoding and mutable when decoding, which is why the constraint strips const
  // before comparing. The order of these calls is the key order of the written file.
  v("enabled", c.Enabled, false);
  v("control_url", c.ControlURL, kOmitEmpty);
  v("state_file", c.StateFile, kOmitEmpty);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, GatewayServiceGrant>
void VisitFields(C& c, V& v) {
  v("address", c.Address, false);
  v("protocol", c.Protocol, false);
  v("port", c.Port, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, GatewayPairingConfig>
void VisitFields(C& c, V& v) {
  v("port", c.Port, false);
  v("visitor_public_keys", c.VisitorPublicKeys, kOmitEmpty);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, GatewayConfig>
void VisitFields(C& c, V& v) {
  v("enabled", c.Enabled, false);
  v("id", c.ID, false);
  v("mode", c.Mode, false);
  v("lan_interface", c.LANInterface, false);
  v("published_cidrs", c.PublishedCIDRs, false);
  v("allowed_sources", c.AllowedSources, false);
  v("service_grants", c.ServiceGrants, kOmitEmpty);
  v("pairing", c.Pairing, kOmitEmpty);
  v("state_file", c.StateFile, false);
  v("manage_forwarding", c.ManageForwarding, false);
  v("control_url", c.ControlURL, kOmitEmpty);
  v("health_probes", c.HealthProbes, kOmitEmpty);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, LANPairForward>
void VisitFields(C& c, V& v) {
  v("protocol", c.Protocol, false);
  v("local_port", c.LocalPort, false);
  v("target", c.Target, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, LANPairVisitorConfig>
void VisitFields(C& c, V& v) {
  v("enabled", c.Enabled, false);
  v("gateway_endpoint", c.GatewayEndpoint, false);
  v("gateway_public_key", c.GatewayPublicKey, false);
  v("forwards", c.Forwards, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, UpstreamConfig>
void VisitFields(C& c, V& v) {
  v("server_name", c.ServerName, kOmitEmpty);
  v("bootstrap_address", c.BootstrapAddress, kOmitEmpty);
  v("addr", c.Addr, false);
  v("proto", c.Proto, false);
  v("weight", c.Weight, false);
  v("bind_addr", c.BindAddr, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, PolicyConfig>
void VisitFields(C& c, V& v) {
  v("suffix", c.Suffix, false);
  v("full", c.Full, false);
  v("regexp", c.Regexp, false);
  v("keyword", c.Keyword, false);
  v("group", c.Group, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, DnsProxyConfig>
void VisitFields(C& c, V& v) {
  v("enabled", c.Enabled, false);
  v("listen", c.Listen, false);
  v("cache_size", c.CacheSize, false);
  v("timeout_ms", c.TimeoutMs, false);
  v("local_country", c.LocalCountry, false);
  v("default_group", c.DefaultGroup, false);
  v("enable_log", c.EnableLog, false);
  v("stats_interval", c.StatsInterval, false);
  v("poison_ips", c.PoisonIPs, false);
  v("local_upstreams", c.LocalUpstreams, false);
  v("remote_upstreams", c.RemoteUpstreams, false);
  v("cn_upstreams", c.CnUpstreams, false);
  v("global_upstreams", c.GlobalUpstreams, false);
  v("policies", c.Policies, false);
  v("policies_url", c.PoliciesURL, false);
}

template <class C, class V>
  requires std::is_same_v<std::remove_const_t<C>, Config>
void VisitFields(C& c, V& v) {
  v("device_id", c.DeviceID, kOmitEmpty);
  v("account_id", c.AccountID, kOmitEmpty);
  v("route_sync", c.RouteSync, false);
  v("gateway", c.Gateway, false);
  v("lan_pair_visitor", c.LANPairVisitor, kOmitEmpty);
  v("server_host", c.ServerHost, false);
  v("server_port", c.ServerPort, false);
  v("username", c.Username, false);
  v("password", c.Password, false);
  v("log_file", c.LogFile, false);
  v("log_level", c.LogLevel, false);
  v("language", c.Language, false);
  v("auto_connect", c.AutoConnect, false);
  v("keep_alive", c.KeepAlive, false);
  v("timeout", c.Timeout, false);
  v("retry_count", c.RetryCount, false);
  v("cert_file", c.CertFile, false);
  v("key_file", c.KeyFile, false);
  v("ca_cert_file", c.CACertFile, false);
  v("verify_cert", c.VerifyCert, false);
  v("tun_interface", c.TunInterface, false);
  v("local_ip", c.LocalIP, false);
  v("remote_ip", c.RemoteIP, false);
  v("dns", c.DNS, false);
  v("override_server_dns", c.OverrideServerDNS, false);
  v("set_default_route", c.SetDefaultRoute, false);
  v("route_metric", c.RouteMetric, false);
  v("mtu", c.MTU, false);
  v("backup_dns", c.BackupDNS, false);
  v("restore_on_exit", c.RestoreOnExit, false);
  v("enable_ipv6", c.EnableIPv6, false);
  v("manage_ipv6", c.ManageIPv6, false);
  v("physical_interface", c.PhysicalInterface, kOmitEmpty);
  v("userspace_routing", c.UserspaceRouting, false);
  v("protect_local_network", c.ProtectLocalNetwork, false);
  v("protect_management_ssh", c.ProtectManagementSSH, false);
  v("local_networks", c.LocalNetworks, false);
  v("auto_detect_local", c.AutoDetectLocal, false);
  v("auto_install_tap", c.AutoInstallTAP, false);
  v("tap_driver_url", c.TAPDriverURL, false);
  v("tap_driver_path", c.TAPDriverPath, false);
  v("exclude_routes", c.ExcludeRoutes, false);
  v("exclude_routes_url", c.ExcludeRoutesURL, false);
  v("worker_threads", c.WorkerThreads, false);
  v("stats_interval", c.StatsInterval, false);
  v("enable_zero_copy", c.EnableZeroCopy, false);
  v("max_reconnect_tries", c.MaxReconnectTries, false);
  v("reconnect_delay", c.ReconnectDelay, false);
  v("enable_route_monitor", c.EnableRouteMonitor, false);
  v("route_monitor_interval", c.RouteMonitorInterval, false);
  v("route_recovery_cooldown", c.RouteRecoveryCooldown, false);
  v("max_route_recovery_fail", c.MaxRouteRecoveryFail, false);
  v("verify_after_recovery", c.VerifyAfterRecovery, false);
  v("daemon", c.Daemon, false);
  // The field shares its name with its type. Decode selects the dns_proxy handling by that type,
  // so the nested section is treated like one passed to DecodeDnsProxyConfigJSON.
  v("dns_proxy", c.DnsProxyConfig, false);
}

// Limits the generic record overloads of Decode, Encode and IsZero to these types, so they do not
// compete with the scalar and container overloads. A new record needs an entry here as well as a
// VisitFields, or fields of its type will not compile.
template <class T>
concept Record = std::is_same_v<T, Config> || std::is_same_v<T, DnsProxyConfig> ||
                 std::is_same_v<T, GatewayConfig> || std::is_same_v<T, RouteSyncConfig> ||
                 std::is_same_v<T, GatewayServiceGrant> || std::is_same_v<T, GatewayPairingConfig> ||
                 std::is_same_v<T, LANPairForward> || std::is_same_v<T, LANPairVisitorConfig> ||
                 std::is_same_v<T, UpstreamConfig> || std::is_same_v<T, PolicyConfig>;

// ---- decoding ----

std::string KindOf(const JsonDocument& j) {
  switch (j.type()) {
    case JsonDocument::value_t::string: return "string";
    case JsonDocument::value_t::boolean: return "bool";
    case JsonDocument::value_t::array: return "array";
    case JsonDocument::value_t::object: return "object";
    case JsonDocument::value_t::number_float: return "number " + j.dump();
    case JsonDocument::value_t::number_integer:
    case JsonDocument::value_t::number_unsigned: return "number " + j.dump();
    default: return "null";
  }
}

Error TypeError(const JsonDocument& j, std::string_view path, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", KindOf(j), path, type);
}

Error Decode(const JsonDocument& j, bool& out, std::string_view path) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, path, "bool");
  out = j.get<bool>();
  return {};
}

Error Decode(const JsonDocument& j, std::string& out, std::string_view path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, path, "string");
  out = j.get<std::string>();
  return {};
}

Error Decode(const JsonDocument& j, int64_t& out, std::string_view path) {
  if (j.is_null()) return {};
  if (auto v = jsontext::Int64(j)) {
    out = *v;
    return {};
  }
  return TypeError(j, path, "int64");
}

Error Decode(const JsonDocument& j, uint16_t& out, std::string_view path) {
  if (j.is_null()) return {};
  // The bound is checked on the 64-bit value before the narrowing cast, so 70000 is refused
  // instead of wrapping to 4464.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= 65535) {
    out = static_cast<uint16_t>(j.get<uint64_t>());
    return {};
  }
  // The library stores a parsed non-negative integer as unsigned, but a document built from a
  // signed C++ integer holds it as signed, and is_number_integer is true for both. This branch
  // covers signed storage; -1 fails its lower bound.
  if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() >= 0 && j.get<int64_t>() <= 65535) {
    out = static_cast<uint16_t>(j.get<int64_t>());
    return {};
  }
  return TypeError(j, path, "uint16");
}

Error Decode(const JsonDocument& j, std::map<std::string, std::string>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return TypeError(j, path, "map[string]string");
  // Entries are merged into the existing map: keys the file does not name stay, and entries read
  // before a failing one remain. Lists are replaced whole instead.
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A fresh string per entry means that a null value stores an empty string under its key.
    std::string value;
    if (Error err = Decode(it.value(), value, path)) return err;
    out[it.key()] = value;
  }
  return {};
}

// Declared ahead of the list and optional overloads, because their unqualified calls cannot find a
// record overload in this unnamed namespace if it is declared later.
template <class T>
  requires Record<T>
Error Decode(const JsonDocument& j, T& out, std::string_view path);

template <class T>
Error Decode(const JsonDocument& j, std::vector<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return TypeError(j, path, "array");
  // Elements go into a separate list that is moved over at the end, so a failing element leaves
  // the old list intact and success replaces it rather than appending to it.
  std::vector<T> items;
  items.reserve(j.size());
  for (const JsonDocument& element : j) {
    // Items start from their type's own initial values, not from the entry previously at that
    // index. A null element therefore becomes such an initial item rather than an error.
    T item{};
    if (Error err = Decode(element, item, path)) return err;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Error Decode(const JsonDocument& j, std::optional<T>& out, std::string_view path) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // A value already present is decoded onto, so keys missing from the object retain their old
  // contents. An empty object on an absent optional makes it present with initial values.
  if (!out) out.emplace();
  return Decode(j, *out, path);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Collects (key, decoder) pairs of one record.
struct FieldTable {
  std::string path;
  // The key views point at the string literals in VisitFields, and the decoders hold references to
  // the record's fields, so the table must not outlive the record.
  std::vector<std::pair<std::string_view, std::function<Error(const JsonDocument&)>>> fields;

  template <class F>
  void operator()(std::string_view key, F& field, bool) {
    // Captured by value as an owned string, because the decoder runs after this call has returned.
    // The port of the pairing record ends up as Config.gateway.pairing.port.
    std::string field_path = path + "." + std::string(key);
    fields.emplace_back(key, [&field, field_path](const JsonDocument& j) { return Decode(j, field, field_path); });
  }
};

// Walks the document rather than the table, so keys absent from the input leave their fields alone
// and a later key overrides an earlier one that maps to the same field. Stops at the first error;
// fields decoded before it keep their new values.
Error DecodeRecordFields(const JsonDocument& j, FieldTable& table) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const std::function<Error(const JsonDocument&)>* decoder = nullptr;
    for (const auto& [name, fn] : table.fields) {
      if (name == key) {
        decoder = &fn;
        break;
      }
    }
    if (decoder == nullptr) {
      // Runs after the whole table has been tried for an exact match. Server_Host finds no exact
      // name and lands on server_host.
      for (const auto& [name, fn] : table.fields) {
        if (EqualFoldASCII(name, key)) {
          decoder = &fn;
          break;
        }
      }
    }
    if (decoder == nullptr) continue;  // unknown keys are ignored
    if (Error err = (*decoder)(it.value())) return err;
  }
  return {};
}

template <class T>
  requires Record<T>
Error DecodeRecord(const JsonDocument& j, T& out, std::string_view path) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, path, "object");
  FieldTable table{std::string(path), {}};
  VisitFields(out, table);
  return DecodeRecordFields(j, table);
}

template <class T>
  requires Record<T>
Error Decode(const JsonDocument& j, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, DnsProxyConfig>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, path, "object");
    // Noted from the input, since presence cannot be told from the decoded lists: a key holding []
    // or null is present but leaves its list empty.
    bool has_local = j.contains("local_upstreams");
    bool has_cn = j.contains("cn_upstreams");
    DnsProxyConfig copy = out;
    // With cn_upstreams alone in the input, a default local list would still be in place and take
    // precedence over it. Clearing it lets the list from the file become the effective one.
    if (has_cn && !has_local) copy.LocalUpstreams.clear();
    // The reverse case: {"local_upstreams": []} must give no local upstreams at all, instead of
    // falling back to CN entries already in the record.
    if (has_local && !has_cn) copy.CnUpstreams.clear();
    // This has to be DecodeRecord; calling Decode on the same type would come back into this
    // branch without end.
    if (Error err = DecodeRecord(j, copy, path)) return err;
    out = std::move(copy);
    return {};
  } else {
    return DecodeRecord(j, out, path);
  }
}

// ---- encoding ----

bool IsZero(const std::string& s) { return s.empty(); }
bool IsZero(bool b) { return !b; }
bool IsZero(int64_t v) { return v == 0; }
bool IsZero(uint16_t v) { return v == 0; }
template <class T>
bool IsZero(const std::vector<T>& v) { return v.empty(); }
bool IsZero(const std::map<std::string, std::string>& m) { return m.empty(); }
// Presence decides, not content: a pairing with port 0 and no keys is still written, as {"port":
// 0}.
template <class T>
bool IsZero(const std::optional<T>& o) { return !o.has_value(); }
// Records are never left out (only absent optional ones are).
template <class T>
  requires Record<T>
bool IsZero(const T&) { return false; }

JsonDocument Encode(const std::string& s) { return s; }
JsonDocument Encode(bool b) { return b; }
JsonDocument Encode(int64_t v) { return v; }
JsonDocument Encode(uint16_t v) { return v; }
JsonDocument Encode(const std::map<std::string, std::string>& m) {
  // Starts as an object so that an empty map gives {} and not null. Entries come out sorted by
  // key, since std::map iterates that way, whatever order they were read in.
  JsonDocument j = JsonDocument::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}
template <class T>
  requires Record<T>
JsonDocument Encode(const T& record);
template <class T>
JsonDocument Encode(const std::vector<T>& v) {
  JsonDocument j = JsonDocument::array();
  for (const T& item : v) j.push_back(Encode(item));
  return j;
}
template <class T>
JsonDocument Encode(const std::optional<T>& o) {
  return o ? Encode(*o) : JsonDocument(nullptr);
}

struct Encoder {
  JsonDocument object = JsonDocument::object();
  template <class F>
  void operator()(std::string_view key, const F& field, bool omit_empty) {
    if (omit_empty && IsZero(field)) return;
    object[std::string(key)] = Encode(field);
  }
};

template <class T>
  requires Record<T>
JsonDocument Encode(const T& record) {
  Encoder encoder;
  VisitFields(record, encoder);
  // A member of a local is not moved implicitly on return, so without std::move the whole tree
  // would be copied.
  return std::move(encoder.object);
}

}  // namespace

Error DecodeConfigJSON(const JsonDocument& doc, Config& config) { return Decode(doc, config, "Config"); }

Error DecodeDnsProxyConfigJSON(const JsonDocument& doc, DnsProxyConfig& section) {
  return Decode(doc, section, "DnsProxyConfig");
}

Error UnmarshalConfigJSON(std::string_view bytes, Config& config) {
  JsonDocument doc;
  try {
    doc = jsontext::ParseOrdered(bytes);
  } catch (const JsonDocument::exception& e) {
    return Errorf("invalid JSON: %s", e.what());
  }
  // Needed above all for the text null, which DecodeConfigJSON would accept as no change and
  // report as success.
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into Go value of type Config", KindOf(doc));
  return DecodeConfigJSON(doc, config);
}

JsonDocument EncodeConfigJSON(const Config& config) { return Encode(config); }

std::string EscapeJSONDocumentText(std::string_view text) {
  // Escape as the reference writer does; these characters only occur inside strings.
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Other sequences that begin
      // with E2, or one cut off by the end of the text, fall through to the plain copy.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string MarshalConfigFile(const Config& config) {
  std::string out =
      EscapeJSONDocumentText(jsontext::Dump(EncodeConfigJSON(config), 2));
  out.push_back('\n');
  return out;
}

}  // namespace velora
