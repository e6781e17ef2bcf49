/*
 * Converts the page contract's records to JSON and the page's requests back to records. Requests
 * are read field by field through three small readers that share one rule: a missing or null key
 * keeps the record's default, a wrong type is an error naming the key. Results are written with
 * fixed keys, and optional members are left out when they have no value. The key spellings are
 * what the page reads, so renaming one changes the contract.
 */
#include "desktop/shell/gui_page_json.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_int.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

Error wrongType(const char* key, const char* want) { return Error::New(Sprintf("%s is not a %s", key, want)); }

// Leaves *out untouched when the key is missing or null, so the caller's default stays. Callers
// check that doc is an object first; otherwise find() would match nothing and a wrong document
// would pass as an empty one.
Error readString(const GUIJson& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_string()) return wrongType(key, "string");
  *out = it->get<std::string>();
  return Error();
}

Error readBool(const GUIJson& doc, const char* key, bool* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return wrongType(key, "boolean");
  *out = it->get<bool>();
  return Error();
}

// A value that jsontext::Int64 cannot give as an integer is an error and not a default:
// {"port":"443"} yields "port is not a whole number".
Error readInt(const GUIJson& doc, const char* key, int64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  std::optional<int64_t> v = jsontext::Int64(*it);
  if (!v) return wrongType(key, "whole number");
  *out = *v;
  return Error();
}

}  // namespace

GUIJson GUIRuntimeInfoToJSON(const GUIRuntimeInfo& info) {
  return GUIJson{{"platform", info.platform}, {"version", info.version}};
}

// "actions" is written just when the optional is set, so the page can tell "no list given" from an
// empty list.
GUIJson GUIRepairResultToJSON(const GUIRepairResult& result) {
  GUIJson j{{"success", result.success}, {"dryRun", result.dryRun}, {"message", result.message}};
  if (result.actions) j["actions"] = *result.actions;
  return j;
}

GUIJson GUIDeviceInvitationToJSON(const GUIDeviceInvitation& invitation) {
  GUIJson j{{"kind", invitation.kind},         {"version", invitation.version},
            {"token", invitation.token},       {"control_url", invitation.controlURL},
            {"account_id", invitation.accountID}, {"server", invitation.server},
            {"port", invitation.port}};
  if (invitation.name) j["name"] = *invitation.name;
  return j;
}

// Starts from an explicit object because a default GUIJson is null. An import with neither part
// set must encode as {}.
GUIJson GUIConnectionImportToJSON(const GUIConnectionImport& import) {
  GUIJson j = GUIJson::object();
  if (import.profile) j["profile"] = GUIProfileToJSON(*import.profile);
  if (import.invitation) j["invitation"] = GUIDeviceInvitationToJSON(*import.invitation);
  return j;
}

GUIJson GUIEnrollmentResultToJSON(const GUIEnrollmentResult& result) {
  return GUIJson{{"profile", GUIProfileToJSON(result.profile)},
                 {"deviceID", result.deviceID},
                 {"fixedIP", result.fixedIP},
                 {"role", result.role}};
}

GUIJson NetworkExitSnapshotToJSON(const NetworkExitSnapshot& s) {
  return GUIJson{{"schemaVersion", s.schemaVersion}, {"sdkVersion", s.sdkVersion}, {"runID", s.runID},
                 {"sequence", s.sequence},           {"state", s.state},           {"code", s.code},
                 {"scope", s.scope},                 {"sessions", s.sessions},     {"bytesIn", s.bytesIn},
                 {"bytesOut", s.bytesOut}};
}

// The record has its own encoder, so its text is parsed back to keep a single definition of the
// keys.
GUIJson NetworkExitIdentityInfoToJSON(const NetworkExitIdentityInfo& info) {
  return GUIJson::parse(info.MarshalJSON());
}

Result<GUIEnrollmentRequest> GUIEnrollmentRequestFromJSON(const GUIJson& doc) {
  if (!doc.is_object()) return Error::New("enrollment request is not an object");
  GUIEnrollmentRequest r;
  // The braced list runs every reader, left to right, before the loop looks at the first result.
  // With several bad keys the earliest in the list is reported, and the partly filled record is
  // dropped.
  for (Error err : {readString(doc, "controlURL", &r.controlURL), readString(doc, "account", &r.account),
                    readString(doc, "name", &r.name), readString(doc, "token", &r.token),
                    readString(doc, "host", &r.host), readInt(doc, "port", &r.port),
                    readString(doc, "caCert", &r.caCert), readBool(doc, "routeSync", &r.routeSync)}) {
    if (err) return err;
  }
  return r;
}

Result<GUIConnectRequest> GUIConnectRequestFromJSON(const GUIJson& doc) {
  if (!doc.is_object()) return Error::New("connect request is not an object");
  GUIConnectRequest r;
  // Without a profile, or with null, the request keeps a default one. The profile is decoded
  // before the other keys, so its error wins over a bad password.
  if (auto it = doc.find("profile"); it != doc.end() && !it->is_null()) {
    Result<GUIProfile> profile = GUIProfileFromJSON(*it);
    if (!profile.ok()) return profile.error();
    r.profile = std::move(profile).value();
  }
  if (Error err = readString(doc, "password", &r.password)) return err;
  if (Error err = readBool(doc, "rememberPassword", &r.rememberPassword)) return err;
  return r;
}

Result<NetworkExitLoginRequest> NetworkExitLoginRequestFromJSON(const GUIJson& doc) {
  if (!doc.is_object()) return Error::New("network exit sign-in is not an object");
  NetworkExitLoginRequest r;
  for (Error err : {readString(doc, "apiBase", &r.APIBase), readString(doc, "account", &r.Account),
                    readString(doc, "password", &r.Password), readString(doc, "deviceName", &r.DeviceName)}) {
    if (err) return err;
  }
  return r;
}

}  // namespace velora
