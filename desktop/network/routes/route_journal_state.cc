#include "desktop/network/routes/route_journal_state.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Strict field readers: null leaves the zero value, any other wrong type is refused.
Error ReadString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Errorf("json: cannot decode %s as a string", field);
  *out = v.get<std::string>();
  return {};
}

Error ReadInt(const Json& v, std::string_view field, int* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return Errorf("json: number out of range for %s", field);
    }
    *out = static_cast<int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      return Errorf("json: number out of range for %s", field);
    }
    *out = static_cast<int>(i);
    return {};
  }
  return Errorf("json: cannot decode %s as an integer", field);
}

// Calls `field(key, value)` for each member; an object is required (null is empty).
template <class Fn>
Error ForEachMember(const Json& v, std::string_view what, Fn&& field) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("json: cannot decode %s as an object", what);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (Error err = field(it.key(), it.value())) return err;
  }
  return {};
}

Error UnknownField(const std::string& key) { return Errorf("json: unknown field %q", key); }

Error DecodeSpec(const Json& v, windowsRouteSpec* spec) {
  return ForEachMember(v, "route spec", [&](const std::string& key, const Json& value) -> Error {
    if (key == "Destination") return ReadString(value, key, &spec->Destination);
    if (key == "Netmask") return ReadString(value, key, &spec->Netmask);
    if (key == "Gateway") return ReadString(value, key, &spec->Gateway);
    if (key == "InterfaceIndex") return ReadInt(value, key, &spec->InterfaceIndex);
    if (key == "Metric") return ReadInt(value, key, &spec->Metric);
    return UnknownField(key);
  });
}

Error DecodeOwnedRoute(const Json& v, windowsOwnedRoute* route) {
  return ForEachMember(v, "owned route", [&](const std::string& key, const Json& value) -> Error {
    if (key == "route") return DecodeSpec(value, &route->Spec);
    if (key == "interface_guid") return ReadString(value, key, &route->InterfaceGUID);
    if (key == "protocol") return ReadString(value, key, &route->Protocol);
    if (key == "policy_store") return ReadString(value, key, &route->PolicyStore);
    return UnknownField(key);
  });
}

Error DecodeIntent(const Json& v, windowsRouteIntent* intent) {
  return ForEachMember(v, "route intent", [&](const std::string& key, const Json& value) -> Error {
    if (key == "kind") return ReadString(value, key, &intent->Kind);
    if (key == "route") return DecodeOwnedRoute(value, &intent->Route);
    if (key == "status") return ReadString(value, key, &intent->Status);
    return UnknownField(key);
  });
}

}  // namespace

bool validWindowsRouteIntentKind(std::string_view kind) {
  return kind == "server" || kind == "exclude" || kind == "protection" || kind == "vpn";
}

std::string EncodeRouteJournal(const windowsRouteJournalState& state) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = state.Version;
  if (!state.BootID.empty()) doc["boot_id"] = state.BootID;
  OrderedJson entries = OrderedJson::array();
  for (const windowsRouteIntent& e : state.Entries) {
    OrderedJson spec = OrderedJson::object();
    spec["Destination"] = e.Route.Spec.Destination;
    spec["Netmask"] = e.Route.Spec.Netmask;
    spec["Gateway"] = e.Route.Spec.Gateway;
    spec["InterfaceIndex"] = e.Route.Spec.InterfaceIndex;
    spec["Metric"] = e.Route.Spec.Metric;
    OrderedJson route = OrderedJson::object();
    route["route"] = std::move(spec);
    route["interface_guid"] = e.Route.InterfaceGUID;
    route["protocol"] = e.Route.Protocol;
    route["policy_store"] = e.Route.PolicyStore;
    OrderedJson entry = OrderedJson::object();
    entry["kind"] = e.Kind;
    entry["route"] = std::move(route);
    if (!e.Status.empty()) entry["status"] = e.Status;
    entries.push_back(std::move(entry));
  }
  doc["entries"] = std::move(entries);
  // Invalid UTF-8 in a stored text is replaced rather than failing the whole write.
  return jsontext::Dump(doc);
}

Result<windowsRouteJournalState> DecodeRouteJournal(std::string_view bytes) {
  Json doc = jsontext::Parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("json: invalid or trailing data");
  return DecodeRouteJournalValue(doc);
}

Result<windowsRouteJournalState> DecodeRouteJournalValue(const Json& doc) {
  windowsRouteJournalState state;
  Error err = ForEachMember(doc, "route journal", [&](const std::string& key, const Json& value) -> Error {
    if (key == "version") return ReadInt(value, key, &state.Version);
    if (key == "boot_id") return ReadString(value, key, &state.BootID);
    if (key == "entries") {
      if (value.is_null()) return {};
      if (!value.is_array()) return Error::New("json: cannot decode entries as an array");
      for (const Json& item : value) {
        windowsRouteIntent intent;
        if (Error e = DecodeIntent(item, &intent)) return e;
        state.Entries.push_back(std::move(intent));
      }
      return {};
    }
    return UnknownField(key);
  });
  if (err) return err;
  return state;
}

Error ValidateRouteJournal(const windowsRouteJournalState& state) {
  if (state.Version != 1) return Errorf("unsupported Windows route journal version %d", state.Version);
  if (state.BootID.size() > 256) return Error::New("invalid Windows route journal boot identity");
  std::unordered_set<std::string> keys;
  for (const windowsRouteIntent& e : state.Entries) {
    if (!validWindowsRouteIntentKind(e.Kind)) return Errorf("invalid Windows route intent kind %q", e.Kind);
    if (Error err = e.Route.validate()) return err;
    if (!e.Status.empty() && e.Status != kRouteStatusPending && e.Status != kRouteStatusCreated) {
      return Error::New("invalid Windows route intent status");
    }
    if (!keys.insert(windowsOwnedRouteKey(e.Route)).second) return Error::New("duplicate Windows route journal key");
  }
  return {};
}

}  // namespace velora
