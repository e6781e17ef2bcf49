/*
 * Turns the JSON printed by the Windows gateway scripts into an identity record in the journal or
 * a verdict on the gateway's health. The forwarding reader and the health check both fit the new
 * identity into a copy of the journal, validate that copy and then compare it with the stored
 * record field by field. The health check decodes its larger inventory itself, needs a journal
 * whose record can be read, and leaves that journal unchanged. Parser exceptions are caught there
 * and returned as Error values, like the other failures.
 */
#include "desktop/network/gateway/gateway_windows_health.h"

#include <nlohmann/json.hpp>

#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Drops one leading UTF-8 byte order mark so the parsers see bare JSON. substr clamps at the end,
// so text shorter than three bytes, even empty, comes back unchanged. The result still points into
// the caller's bytes.
std::string_view WithoutBOM(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

struct healthNAT {
  std::string name, internal_prefix, external_prefix;
  bool active = false;
};

// Keys absent from the JSON leave these defaults in place. Decoding accepts that; the completeness
// check in validateWindowsGatewayHealthSnapshot is what refuses a missing address or mapping list.
struct healthSnapshot {
  std::string boot_id;
  std::vector<windowsGatewayInterface> interfaces;
  std::vector<std::string> lan_addresses;
  std::string routes = "null";  // raw JSON for the route-row parser
  std::vector<healthNAT> nats;
  // Separates an empty static_mappings array, which says there are no mappings, from a missing or
  // null one, which says nothing. mapping_names is empty in both cases.
  bool mappings_present = false;
  std::vector<std::string> mapping_names;
};

// Every member of `object` must be one of `known`; `read` takes each one and says
// whether its type fits.
template <typename Read>
Error Members(const nlohmann::json& object, const char* what, Read read) {
  if (!object.is_object()) return Errorf("%s is not an object", what);
  for (const auto& [key, value] : object.items()) {
    if (Error err = read(key, value)) return err;
  }
  return {};
}

Error Text(const nlohmann::json& v, const std::string& key, std::string* out) {
  // Null leaves *out as it was. The callers pass fresh fields, so null reads as empty text.
  if (v.is_null()) return {};
  if (!v.is_string()) return Errorf("%s is not text", key);
  *out = v.get<std::string>();
  return {};
}

Error List(const nlohmann::json& v, const std::string& key) {
  if (!v.is_null() && !v.is_array()) return Errorf("%s is not a list", key);
  return {};
}

Result<healthSnapshot> DecodeSnapshot(const nlohmann::json& doc) {
  healthSnapshot s;
  Error err = Members(doc, "health inventory", [&](const std::string& key, const nlohmann::json& v) -> Error {
    if (key == "boot_id") return Text(v, key, &s.boot_id);
    if (key == "routes") {
      // Routes are only turned back into text here; their shape is judged later by
      // parseRouteSyncWindowsRoutes.
      s.routes = jsontext::Dump(v);
      return {};
    }
    // Refusing other keys first lets the item loop below end without a test: what is neither an
    // address, an interface nor a NAT must be a static mapping.
    if (key != "interfaces" && key != "lan_addresses" && key != "nats" && key != "static_mappings") {
      return Errorf("unknown field %q", key);
    }
    if (Error e = List(v, key)) return e;
    if (key == "static_mappings") s.mappings_present = v.is_array();
    if (v.is_null()) return {};
    for (const nlohmann::json& item : v) {
      if (key == "lan_addresses") {
        if (!item.is_string()) return Error::New("lan_addresses holds a non-text value");
        s.lan_addresses.push_back(item.get<std::string>());
        continue;
      }
      if (key == "interfaces") {
        windowsGatewayInterface i;
        if (Error e = Members(item, "interface", [&](const std::string& k, const nlohmann::json& f) -> Error {
              if (k == "name") return Text(f, k, &i.name);
              if (k == "before") return Text(f, k, &i.before);
              if (k == "phase") return Text(f, k, &i.phase);
              if (k != "index") return Errorf("unknown interface field %q", k);
              // Only a JSON integer that Int64 accepts counts as an index; 7.0 and "7" are both
              // refused.
              std::optional<int64_t> n = f.is_number_integer() ? jsontext::Int64(f) : std::nullopt;
              if (!n) return Error::New("interface index is not an integer");
              i.index = *n;
              return {};
            })) {
          return e;
        }
        s.interfaces.push_back(std::move(i));
        continue;
      }
      if (key == "nats") {
        healthNAT n;
        if (Error e = Members(item, "NAT", [&](const std::string& k, const nlohmann::json& f) -> Error {
              if (k == "name") return Text(f, k, &n.name);
              if (k == "internal_prefix") return Text(f, k, &n.internal_prefix);
              if (k == "external_prefix") return Text(f, k, &n.external_prefix);
              if (k != "active") return Errorf("unknown NAT field %q", k);
              if (!f.is_boolean()) return Error::New("NAT active is not a boolean");
              n.active = f.get<bool>();
              return {};
            })) {
          return e;
        }
        s.nats.push_back(std::move(n));
        continue;
      }
      // An entry without nat_name, or with null, is kept as an empty name so that the health check
      // can reject it instead of losing it.
      std::string name;
      if (Error e = Members(item, "static mapping", [&](const std::string& k, const nlohmann::json& f) -> Error {
            if (k != "nat_name") return Errorf("unknown static mapping field %q", k);
            return Text(f, k, &name);
          })) {
        return e;
      }
      s.mapping_names.push_back(std::move(name));
    }
    return {};
  });
  if (err) return err;
  return s;
}

// The journal with `record` in place of its own.
gatewayState WithRecord(const gatewayState& journal, const windowsGatewayState& record) {
  gatewayState copy = journal;
  setWindowsGatewayRecord(&copy, record);
  return copy;
}

}  // namespace

// The snapshot script prints no NAT mode, so the mode is filled in before validation, from the
// record or as internal-only. The journal is written only after the checks have passed, so an
// error leaves it untouched.
Result<std::string> adoptWindowsForwardingSnapshot(gatewayState* journal, std::string_view output) {
  Result<windowsGatewayState> snapshot = decodeWindowsGatewayState(WithoutBOM(output));
  if (!snapshot.ok()) return Error::New("cannot decode Windows forwarding state");
  std::optional<windowsGatewayState> recorded;
  if (!journal->windows_json.empty()) {
    Result<windowsGatewayState> r = windowsGatewayRecord(*journal);
    if (!r.ok()) return Error::New("invalid Windows gateway journal identity");
    recorded = *r;
    snapshot->nat_mode = recorded->nat_mode;
  } else {
    snapshot->nat_mode = kWindowsNATInternalOnly;
  }
  gatewayState check = WithRecord(*journal, *snapshot);
  // A first record will be stored under version 2, so the copy is validated under that version
  // too. A journal that already has a record is judged by its own version.
  if (!recorded) check.version = 2;
  if (Error err = validateWindowsGatewayState(check)) return err;
  if (recorded) {
    // The sizes must match before the loop below uses one index for both lists.
    if (recorded->interfaces.size() != snapshot->interfaces.size()) {
      return Error::New("Windows gateway interface changed; retaining journal");
    }
    if (snapshot->boot_id != recorded->boot_id || snapshot->external_prefix != recorded->external_prefix) {
      return Error::New("Windows gateway boot or LAN address changed; retaining journal");
    }
    // Interfaces are compared by position, so the same two in swapped order count as a change.
    // Forwarding is left out because the gateway itself changes it.
    for (size_t i = 0; i < snapshot->interfaces.size(); ++i) {
      const windowsGatewayInterface& now = snapshot->interfaces[i];
      const windowsGatewayInterface& then = recorded->interfaces[i];
      if (now.name != then.name || now.index != then.index) {
        return Error::New("Windows gateway interface changed; retaining journal");
      }
    }
  } else {
    journal->version = 2;
    setWindowsGatewayRecord(journal, *snapshot);
  }
  // One interface that is not "Enabled" decides the answer: Enabled and Disabled together give
  // "0".
  for (const windowsGatewayInterface& i : snapshot->interfaces) {
    if (i.before != "Enabled") return std::string("0");
  }
  return std::string("1");
}

// Replaces the record the journal had, without comparing the two. A decoding error returns before
// the journal is touched; validation runs on the journal itself, after the new record and version
// are in it.
Error adoptWindowsRoutedIdentity(gatewayState* journal, std::string_view output) {
  Result<windowsGatewayState> record = decodeWindowsGatewayState(WithoutBOM(output));
  if (!record.ok()) return record.error();
  journal->version = 2;
  setWindowsGatewayRecord(journal, *record);
  return validateWindowsGatewayState(*journal);
}

Error validateWindowsGatewayHealthSnapshot(const gatewayState& journal, std::string_view output) {
  nlohmann::json doc;
  try {
    doc = jsontext::Parse(WithoutBOM(output));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser uses this wording when a complete JSON value is followed by more text, as in "{}
    // {}". It gets its own message to tell extra output from broken JSON.
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      return Error::New("invalid trailing Windows gateway health inventory");
    }
    return Errorf("invalid Windows gateway health inventory: %s", e.what());
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double is an out-of-range error, not a syntax error.
    return Errorf("invalid Windows gateway health inventory: %s", e.what());
  }
  Result<healthSnapshot> snapshot = DecodeSnapshot(doc);
  if (!snapshot.ok()) return Errorf("invalid Windows gateway health inventory: %w", snapshot.error());
  // The external prefix below is built from the single address, so none or several cannot give an
  // identity to compare.
  if (snapshot->lan_addresses.size() != 1 || !snapshot->mappings_present) {
    return Error::New("incomplete or ambiguous Windows gateway health inventory");
  }
  Result<windowsGatewayState> recorded = windowsGatewayRecord(journal);
  if (!recorded.ok()) return Error::New("invalid Windows gateway journal identity");
  windowsGatewayState candidate{snapshot->boot_id, snapshot->lan_addresses[0] + "/32", recorded->nat_mode,
                                snapshot->interfaces};
  if (Error err = validateWindowsGatewayState(WithRecord(journal, candidate))) return err;
  if (candidate.boot_id != recorded->boot_id || candidate.external_prefix != recorded->external_prefix) {
    return Error::New("Windows gateway boot or LAN address changed");
  }
  if (recorded->interfaces.size() != candidate.interfaces.size()) {
    return Error::New("Windows gateway interface identity changed");
  }
  for (size_t i = 0; i < candidate.interfaces.size(); ++i) {
    const windowsGatewayInterface& now = candidate.interfaces[i];
    const windowsGatewayInterface& then = recorded->interfaces[i];
    if (now.name != then.name || now.index != then.index) {
      return Error::New("Windows gateway interface identity changed");
    }
    // In a health snapshot "before" holds the forwarding state at the time of the reading, not the
    // one from before installation.
    if (now.before != "Enabled") return Error::New("IPv4 forwarding is not ready");
  }
  // A second NAT object fails the check even when the gateway's own is intact.
  if (snapshot->nats.size() != 1) return Error::New("Windows NAT inventory changed");
  const healthNAT& nat = snapshot->nats[0];
  const std::vector<std::string>& sources = journal.spec.config.AllowedSources;
  const std::string nat_name = windowsGatewayNATName(journal.owner);
  // The NAT has one internal prefix to compare, so the journal must allow exactly one source. The
  // expected external prefix is derived from the record, not from the new snapshot.
  if (nat.name != nat_name || sources.size() != 1 || nat.internal_prefix != sources[0] ||
      nat.external_prefix != windowsExpectedExternalPrefix(*recorded)) {
    return Error::New("Windows NAT ownership changed");
  }
  if (!nat.active) return Error::New("Windows NAT is inactive");
  // Mappings that name another NAT are tolerated; an empty name is refused because its owner
  // cannot be told.
  for (const std::string& mapping : snapshot->mapping_names) {
    if (mapping.empty()) return Error::New("invalid Windows NAT static mapping inventory");
    if (mapping == nat.name) return Error::New("foreign static mappings were added to the owned NAT");
  }
  Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncWindowsRoutes(snapshot->routes);
  if (!rows.ok()) return rows.error();
  const routeSyncState template_state = windowsGatewayRouteState(journal);
  for (const std::string& source : sources) {
    const routeSyncOSRoute* match = nullptr;
    size_t count = 0;
    for (const routeSyncOSRoute& r : *rows) {
      // The loop keeps counting after a hit, since two rows for one prefix are as unacceptable as
      // none.
      if (routeSyncPrefixText(r.Prefix) != source) continue;
      ++count;
      match = &r;
    }
    auto state = journal.routes.find(source);
    // A borrowed route only has to lie on the tunnel. A source with no entry in the journal's
    // routes is not borrowed, so its row must pass the ownership test.
    const bool borrowed = state != journal.routes.end() && state->second == kGatewayRouteBorrowed;
    // The count is tested first because match is null when no row was found.
    if (count != 1 || match->Device != journal.spec.tun ||
        (!borrowed && !routeSyncWindowsOwnedRow(template_state, *match))) {
      return Error::New("Windows gateway return route is unavailable or its ownership changed");
    }
  }
  return {};
}

}  // namespace velora
