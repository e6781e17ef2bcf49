/*
 * Converts desktop profiles between records and their two JSON forms, fills in defaults, copies
 * profiles and derives the credential key. VisitProfileFields walks one field list with either
 * ProfileWriter or ProfileReader, so both directions and both forms share names and order. Disk
 * writing normalises before the walk and disk reading after it, while the page form passes values
 * as they are. The base configuration takes its own path through Config's JSON code, which is also
 * how it is copied and loses its password.
 */
#include "desktop/gui/gui_profile.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "desktop/foundation/config_json.h"
#include "desktop/foundation/config_section_checks.h"
#include "desktop/foundation/os/user_config_dir.h"
#include "internal/jsontext/json_int.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8_path.h"

namespace velora {

const Error errGUIProfileNotFound = Error::New("GUI profile not found");

namespace {

// These replace zero or blank values in normalizeGUIProfile. DefaultGUIProfile takes its numbers
// from DefaultConfig instead, so changing one here does not change a new profile.
constexpr int64_t kDefaultProfilePort = 11443;
constexpr int64_t kDefaultProfileMTU = 1450;
constexpr int64_t kDefaultReconnectTries = 5;
constexpr int64_t kDefaultReconnectDelay = 5;
constexpr const char* kDefaultProfileLanguage = "zh-CN";

// How a field is written: always, or left out while it is empty or unset.
enum class Omit { kNever, kWhenEmpty };
// Which form is written or read.
enum class Form { kPage, kDisk };

// The one list of profile fields in declaration order, for writing and reading.
template <class P, class V>
void VisitProfileFields(P& p, V& v) {
  // The order of these calls is the key order of the written JSON. P is const when writing and
  // mutable when reading. A field missing from this list would be neither saved nor loaded.
  v("physicalInterface", p.PhysicalInterface, Omit::kNever);
  v("managementURL", p.ManagementURL, Omit::kWhenEmpty);
  v("enableIPv6", p.EnableIPv6, Omit::kWhenEmpty);
  v("manageIPv6", p.ManageIPv6, Omit::kWhenEmpty);
  v("caCertFile", p.CACertFile, Omit::kWhenEmpty);
  v("excludeRoutes", p.ExcludeRoutes, Omit::kNever);
  v("excludeRoutesURL", p.ExcludeRoutesURL, Omit::kWhenEmpty);
  v("maxReconnectTries", p.MaxReconnectTries, Omit::kNever);
  v("reconnectDelay", p.ReconnectDelay, Omit::kNever);
  v("logLevel", p.LogLevel, Omit::kNever);
  v("baseConfig", p.BaseConfig, Omit::kWhenEmpty);
  v("id", p.ID, Omit::kWhenEmpty);
  v("name", p.Name, Omit::kWhenEmpty);
  v("server", p.Server, Omit::kNever);
  v("port", p.Port, Omit::kNever);
  v("username", p.Username, Omit::kNever);
  v("rememberPassword", p.RememberPassword, Omit::kNever);
  v("credentialAvailable", p.CredentialAvailable, Omit::kNever);
  v("verifyCertificate", p.VerifyCertificate, Omit::kNever);
  v("dnsServers", p.DNSServers, Omit::kNever);
  v("setDefaultRoute", p.SetDefaultRoute, Omit::kNever);
  v("mtu", p.MTU, Omit::kNever);
  v("routeMetric", p.RouteMetric, Omit::kNever);
  v("autoReconnect", p.AutoReconnect, Omit::kNever);
  v("language", p.Language, Omit::kNever);
}

bool IsEmpty(const std::string& s) { return s.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }
// Lists, booleans and numbers never count as empty, so marking one of them kWhenEmpty would have
// no effect.
template <class T>
bool IsEmpty(const T&) { return false; }

GUIJson EncodeValue(const std::string& s) { return s; }
GUIJson EncodeValue(bool b) { return b; }
GUIJson EncodeValue(int64_t v) { return v; }
GUIJson EncodeValue(const std::vector<std::string>& list) {
  GUIJson out = GUIJson::array();
  for (const std::string& item : list) out.push_back(item);
  return out;
}
// Dereferences without a check: an optional field must be listed as kWhenEmpty, so that the writer
// skips it while it is unset.
GUIJson EncodeValue(const std::optional<bool>& b) { return *b; }
GUIJson EncodeValue(const std::optional<GUIBaseConfig>& base) { return EncodeGUIBaseConfig(*base); }

struct ProfileWriter {
  Form form;
  GUIJson object = GUIJson::object();
  template <class F>
  void operator()(std::string_view key, const F& field, Omit omit) {
    // Dropped from the disk form because it tells whether a password is stored now, which a saved
    // file cannot know.
    if (form == Form::kDisk && key == "credentialAvailable") return;
    if (omit == Omit::kWhenEmpty && IsEmpty(field)) return;
    object[std::string(key)] = EncodeValue(field);
  }
};

// Names a JSON value for error texts. Numbers carry their own text, so 3.5 gives "number 3.5".
std::string KindOf(const GUIJson& j) {
  switch (j.type()) {
    case GUIJson::value_t::string: return "string";
    case GUIJson::value_t::boolean: return "bool";
    case GUIJson::value_t::array: return "array";
    case GUIJson::value_t::object: return "object";
    case GUIJson::value_t::number_float:
    case GUIJson::value_t::number_integer:
    case GUIJson::value_t::number_unsigned: return "number " + j.dump();
    default: return "null";
  }
}

// Reads the keys of one stored or page profile onto a record; null leaves a scalar
// alone, empties a list and unsets an optional, as the page's JSON reader does.
struct ProfileReader {
  const GUIJson& doc;
  Error err;
  std::vector<std::string> seen;  // keys found, for the disk defaults

  // An exact key wins over one that differs only in case, wherever it stands: {"Port":1,"port":2}
  // reads 2. Without an exact match the first case-insensitive one in document order is used.
  const GUIJson* Find(std::string_view key) {
    if (auto it = doc.find(std::string(key)); it != doc.end()) return &*it;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
  }
  Error TypeError(const GUIJson& j, std::string_view key, std::string_view type) {
    return Errorf("json: cannot unmarshal %s into Go struct field GUIProfile.%s of type %s", KindOf(j), key, type);
  }
  Error Read(const GUIJson& j, std::string_view key, std::string& out) {
    if (!j.is_string()) return TypeError(j, key, "string");
    out = j.get<std::string>();
    return Error();
  }
  Error Read(const GUIJson& j, std::string_view key, bool& out) {
    if (!j.is_boolean()) return TypeError(j, key, "bool");
    out = j.get<bool>();
    return Error();
  }
  Error Read(const GUIJson& j, std::string_view key, int64_t& out) {
    if (auto v = jsontext::Int64(j)) {
      out = *v;
      return Error();
    }
    return TypeError(j, key, "int");
  }
  // Collects into a local list first, so a bad item leaves the field as it was. A null inside the
  // list is an error, unlike a null for the whole list.
  Error Read(const GUIJson& j, std::string_view key, std::vector<std::string>& out) {
    if (!j.is_array()) return TypeError(j, key, "[]string");
    std::vector<std::string> items;
    for (const GUIJson& item : j) {
      if (!item.is_string()) return TypeError(item, key, "string");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return Error();
  }
  Error Read(const GUIJson& j, std::string_view key, std::optional<bool>& out) {
    bool value = false;
    if (Error e = Read(j, key, value)) return e;
    out = value;
    return Error();
  }
  // Replaces the whole base configuration; nothing from an earlier value is merged in.
  Error Read(const GUIJson& j, std::string_view, std::optional<GUIBaseConfig>& out) {
    Result<GUIBaseConfig> base = DecodeGUIBaseConfig(j);
    if (!base.ok()) return base.error();
    out = std::move(*base);
    return Error();
  }
  // Strings, numbers and booleans match neither branch and keep the value they had before reading.
  template <class F>
  void Reset(F& field) {
    if constexpr (std::is_same_v<F, std::vector<std::string>>) field.clear();
    if constexpr (std::is_same_v<F, std::optional<bool>> || std::is_same_v<F, std::optional<GUIBaseConfig>>) {
      field.reset();
    }
  }
  // The first error ends the reading: later fields are still visited but return at once, so the
  // caller checks err once after the walk.
  template <class F>
  void operator()(std::string_view key, F& field, Omit) {
    if (err) return;
    const GUIJson* value = Find(key);
    if (value == nullptr) return;
    // Recorded before the null test, so a key present with null counts as found and its disk
    // default is not applied.
    seen.emplace_back(key);
    if (value->is_null()) {
      Reset(field);
      return;
    }
    err = Read(*value, key, field);
  }
  bool Saw(std::string_view key) const { return std::find(seen.begin(), seen.end(), key) != seen.end(); }
};

}  // namespace

// GUIJson keeps insertion order, so the sorted order comes from inserting the keys one by one into
// a new object. Nested sections are moved over whole and keep their order.
GUIJson EncodeGUIBaseConfig(const GUIBaseConfig& base) {
  GUIJson form = EncodeConfigJSON(base);
  form.erase("password");
  std::vector<std::string> keys;
  for (auto it = form.begin(); it != form.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());  // std::string orders by unsigned bytes
  GUIJson sorted = GUIJson::object();
  for (const std::string& key : keys) sorted[key] = std::move(form[key]);
  return sorted;
}

Result<GUIBaseConfig> DecodeGUIBaseConfig(const GUIJson& doc) {
  Config config = DefaultConfig();
  // Set before decoding, so it applies only when the document does not give a value of its own.
  config.ManageIPv6 = true;
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go struct field GUIProfile.baseConfig of type Config", KindOf(doc));
  }
  if (Error err = DecodeConfigJSON(doc, config)) return err;
  // The GUIBaseConfig constructor clears the password, so one present in the document does not get
  // past this line.
  return GUIBaseConfig(std::move(config));
}

GUIProfile DefaultGUIProfile() {
  const Config defaults = DefaultConfig();
  GUIProfile p;
  p.ID = "default";
  p.Name = "Default";
  p.AutoReconnect = true;
  p.Language = kDefaultProfileLanguage;
  p.Port = defaults.ServerPort;
  p.VerifyCertificate = defaults.VerifyCert;
  p.SetDefaultRoute = defaults.SetDefaultRoute;
  p.MTU = defaults.MTU;
  p.RouteMetric = defaults.RouteMetric;
  p.MaxReconnectTries = defaults.MaxReconnectTries;
  p.ReconnectDelay = defaults.ReconnectDelay;
  p.LogLevel = defaults.LogLevel;
  return p;
}

// Goes through JSON instead of copying the struct, because the encoder leaves out "password": a
// copy carries none even if the source had one set after construction.
std::optional<GUIBaseConfig> cloneGUIBaseConfig(const std::optional<GUIBaseConfig>& base) {
  if (!base) return std::nullopt;
  Result<GUIBaseConfig> copy = DecodeGUIBaseConfig(EncodeGUIBaseConfig(*base));
  if (!copy.ok()) return std::nullopt;
  return std::move(*copy);
}

GUIProfile cloneGUIProfile(const GUIProfile& profile) {
  GUIProfile copy = profile;  // value members: lists and optionals are fresh copies
  copy.BaseConfig = cloneGUIBaseConfig(profile.BaseConfig);
  return copy;
}

// Works on its own copy and can be applied again without changing the result of the trimming and
// defaults. The ID is settled before the name, because only the profile with ID "default" gets a
// name filled in; a blank name elsewhere stays empty.
GUIProfile normalizeGUIProfile(GUIProfile p) {
  p.PhysicalInterface = normalizePhysicalInterface(p.PhysicalInterface);
  p.ID = TrimmedString(p.ID);
  if (p.ID.empty()) p.ID = "default";
  p.Name = TrimmedString(p.Name);
  if (p.Name.empty() && p.ID == "default") p.Name = "Default";
  p.Server = TrimmedString(p.Server);
  p.ManagementURL = TrimmedString(p.ManagementURL);
  p.Username = TrimmedString(p.Username);
  // Zero stands for unset here. Other values, negative ones included, pass through without a range
  // check.
  if (p.Port == 0) p.Port = kDefaultProfilePort;
  if (p.MTU == 0) p.MTU = kDefaultProfileMTU;
  if (TrimSpace(p.Language).empty()) p.Language = kDefaultProfileLanguage;
  p.BaseConfig = cloneGUIBaseConfig(p.BaseConfig);
  if (p.LogLevel.empty()) p.LogLevel = "info";
  // Zero tries is kept while automatic reconnecting is off; with it on, 0 becomes 5.
  if (p.MaxReconnectTries == 0 && p.AutoReconnect) p.MaxReconnectTries = kDefaultReconnectTries;
  if (p.ReconnectDelay == 0) p.ReconnectDelay = kDefaultReconnectDelay;
  // Trims entries but does not drop those that end up empty, so the list keeps its length.
  for (std::string& server : p.DNSServers) server = TrimmedString(server);
  return p;
}

bool isLANServiceGUIProfile(const GUIProfile& profile) {
  if (!profile.BaseConfig) return false;
  const std::string& mode = profile.BaseConfig->Gateway.Mode;
  return mode == "nat_services" || mode == "paired_services" || profile.BaseConfig->LANPairVisitor.has_value();
}

// Writes the record as it stands: no normalising, so a port of 0 reaches the page as 0.
GUIJson GUIProfileToJSON(const GUIProfile& profile) {
  ProfileWriter writer{Form::kPage};
  VisitProfileFields(profile, writer);
  return std::move(writer.object);
}

// Absent keys keep the record's plain initial values, for example port 0 and verifyCertificate
// false. Callers that need usable defaults normalise the result.
Result<GUIProfile> GUIProfileFromJSON(const GUIJson& doc) {
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into Go value of type GUIProfile", KindOf(doc));
  GUIProfile profile;
  ProfileReader reader{doc, Error(), {}};
  VisitProfileFields(profile, reader);
  if (reader.err) return reader.err;
  return profile;
}

GUIJson toDiskGUIProfile(const GUIProfile& profile) {
  ProfileWriter writer{Form::kDisk};
  const GUIProfile normalized = normalizeGUIProfile(profile);
  VisitProfileFields(normalized, writer);
  return std::move(writer.object);
}

// The presets must come before the walk, which overwrites them with what the file holds. A missing
// or null port therefore stays 443, while a stored 0 replaces it and is then normalised to 11443.
Result<GUIProfile> fromDiskGUIProfile(const GUIJson& doc) {
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into Go value of type GUIProfile", KindOf(doc));
  GUIProfile profile;
  profile.Port = 443;
  profile.VerifyCertificate = true;
  ProfileReader reader{doc, Error(), {}};
  VisitProfileFields(profile, reader);
  if (reader.err) return reader.err;
  // The disk form has no "credentialAvailable"; a stray one is not trusted.
  profile.CredentialAvailable = false;
  if (!reader.Saw("routeMetric")) profile.RouteMetric = DefaultGUIProfile().RouteMetric;
  // Has to wait until the walk is over: physicalInterface is visited before baseConfig, so the
  // base configuration is not known yet at that point. A stored empty string counts as found and
  // is not replaced.
  if (!reader.Saw("physicalInterface") && profile.BaseConfig) {
    profile.PhysicalInterface = profile.BaseConfig->PhysicalInterface;
  }
  return normalizeGUIProfile(std::move(profile));
}

Result<std::string> DefaultGUIProfilePath() {
  Result<std::string> dir = userConfigDir();
  if (!dir.ok()) return Errorf("resolve user configuration directory: %w", dir.error());
  return PathToUtf8(PathFromUtf8(*dir) / "corvel" / "gui-profiles.json");
}

// Normalising first makes equal connections share a key: " Host " with port 0 and "host" with port
// 11443 hash the same text. The user name keeps its case. Changing the ID, server, port or user
// name yields another key, so a password saved under the old one is no longer found by the new
// profile.
std::string guiCredentialKey(const GUIProfile& profile) {
  const GUIProfile p = normalizeGUIProfile(profile);
  std::string server = p.Server;
  std::transform(server.begin(), server.end(), server.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string text = server + ":" + std::to_string(p.Port);
  // The zero byte marks where the port ends; without it port 1 with user "23" and port 12 with
  // user "3" would hash the same text. push_back is needed because appending "\0" as a C string
  // would add nothing.
  text.push_back('\0');
  text += p.Username;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Uses 16 of the 32 digest bytes, two digits each, high half first: 0xA7 becomes "a7". Passwords
  // already stored depend on this exact form.
  for (int i = 0; i < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return "profile/" + p.ID + "/" + hex;
}

}  // namespace velora
