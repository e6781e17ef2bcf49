/*
 * Converts the exit's state and its credential bundle to and from JSON text and decides which
 * states are acceptable. State decoding goes from parsing through typed field reads to
 * validateExitState, so a caller gets a state that meets the rules or an error. Encoding checks
 * nothing, so whoever builds a state must keep the rules or the next decode refuses it. Bundle
 * decoding looks only at the JSON shape; matching a bundle to an identity is left to the caller.
 */
#include "ternwick/state/exit_state.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/accountapi/exit_time.h"
#include "ternwick/accountapi/json_fields.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::state {
namespace {

using ojson = nlohmann::ordered_json;

// Wants whole bytes: an empty string or an odd number of digits fails. The cast matters because
// isxdigit is undefined for negative char values.
bool isHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validLabel(const std::string& s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there and
  // only CR and LF would be refused.
  return s.size() <= 256 && s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Accepts an origin only when canonicalising leaves it unchanged, so origins can later be compared
// as plain strings.
bool canonical(const std::string& origin) {
  if (origin.empty()) return false;
  auto c = accountapi::canonicalExitOrigin(origin);
  return c.ok() && *c == origin;
}

const Error& rejected() { return exitcodes::kProtocolRejected; }

}  // namespace

// Only origin, owner and device enter the key, so a new label, control URL or expiry leaves it as
// it was.
std::string exitIdentityRecord::key() const { return accountapi::exitIdentityKey(APIBase, OwnerID, DeviceID); }

exitStoredState emptyExitState() { return exitStoredState{}; }

std::string encodeExitState(const exitStoredState& s) {
  ojson j;
  j["schemaVersion"] = s.SchemaVersion;
  if (s.Identity) {
    ojson id;
    if (!s.Identity->AccountLabel.empty()) id["accountLabel"] = s.Identity->AccountLabel;
    id["apiBase"] = s.Identity->APIBase;
    id["ownerID"] = s.Identity->OwnerID;
    id["deviceID"] = s.Identity->DeviceID;
    id["hardwareID"] = s.Identity->HardwareID;
    id["controlURL"] = s.Identity->ControlURL;
    id["expiresAt"] = formatRFC3339(s.Identity->ExpiresAt);
    j["identity"] = id;
  }
  // Empty references and a false enableIPv6 write no key, so the empty state comes out with just
  // schemaVersion, resumeOnLaunch, requested and scope.
  if (!s.CredentialRef.empty()) j["credentialRef"] = s.CredentialRef;
  if (!s.RetiredRefs.empty()) j["retiredCredentialRefs"] = s.RetiredRefs;
  if (s.EnableIPv6) j["enableIPv6"] = true;
  j["resumeOnLaunch"] = s.ResumeOnLaunch;
  j["requested"] = s.Requested;
  j["scope"] = s.Scope;
  return jsontext::Dump(j, 2);
}

Result<exitStoredState> decodeExitState(const std::string& bytes) {
  const nlohmann::json j = jsontext::Parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rejected();
  exitStoredState s = emptyExitState();
  auto version = j.find("schemaVersion");
  // The early returns skip the other fields altogether: {"schemaVersion":0,"requested":true} gives
  // a state with Requested false.
  if (version == j.end() || version->is_null()) return s;
  const auto v = jsontext::Int64(*version);
  if (!v) return rejected();
  if (*v == 0) return s;
  if (*v != 1) return rejected();
  if (!accountapi::readJSONText(j, "credentialRef", s.CredentialRef) || !accountapi::readJSONBool(j, "enableIPv6", s.EnableIPv6) ||
      !accountapi::readJSONBool(j, "resumeOnLaunch", s.ResumeOnLaunch) || !accountapi::readJSONBool(j, "requested", s.Requested) ||
      !accountapi::readJSONText(j, "scope", s.Scope)) {
    return rejected();
  }
  // An absent or null list means no retired references, but one entry that is no string refuses
  // the whole file. Form and count are checked later in validateExitState.
  if (auto refs = j.find("retiredCredentialRefs"); refs != j.end() && !refs->is_null()) {
    if (!refs->is_array()) return rejected();
    for (const auto& r : *refs) {
      if (!r.is_string()) return rejected();
      s.RetiredRefs.push_back(r.get<std::string>());
    }
  }
  if (auto id = j.find("identity"); id != j.end() && !id->is_null()) {
    if (!id->is_object()) return rejected();
    exitIdentityRecord r;
    std::string expires;
    if (!accountapi::readJSONText(*id, "accountLabel", r.AccountLabel) || !accountapi::readJSONText(*id, "apiBase", r.APIBase) ||
        !accountapi::readJSONText(*id, "ownerID", r.OwnerID) || !accountapi::readJSONText(*id, "deviceID", r.DeviceID) ||
        !accountapi::readJSONText(*id, "hardwareID", r.HardwareID) || !accountapi::readJSONText(*id, "controlURL", r.ControlURL) ||
        !accountapi::readJSONText(*id, "expiresAt", expires)) {
      return rejected();
    }
    // An empty expiry leaves ExpiresAt at zeroTime, which validateExitState then refuses for an
    // identity.
    if (!expires.empty()) {
      auto t = parseRFC3339(expires);
      if (!t) return rejected();
      r.ExpiresAt = *t;
    }
    s.Identity = r;
  }
  if (Error err = validateExitState(s)) return err;
  return s;
}

Error validateExitState(const exitStoredState& s) {
  if (s.SchemaVersion != 1 || s.Scope != kPlatformPool) return rejected();
  if (s.RetiredRefs.size() > kMaxRetiredRefs) return rejected();
  // A retired reference is due for deletion, so one equal to the live reference would cost the
  // signed-in identity its bundle.
  for (const std::string& r : s.RetiredRefs) {
    if (!validExitCredentialRef(r) || r == s.CredentialRef) return rejected();
  }
  if (!s.Identity) {
    // Without an identity there may be no live reference and no intent. Retired references are
    // still allowed: that is the state after a sign-out whose deletions have not finished.
    if (!s.CredentialRef.empty() || s.Requested || s.ResumeOnLaunch || s.EnableIPv6) return rejected();
    return {};
  }
  const exitIdentityRecord& id = *s.Identity;
  const std::string hwPrefix = machine::kHardwareIdentityPrefix;
  // The last comparison ties the reference to this identity: its first 16 + 65 = 81 characters
  // must be the token reference and a slash. A reference made for another origin, owner or device
  // therefore fails even when it is well formed.
  if (!canonical(id.APIBase) || !canonical(id.ControlURL) || !validLabel(id.AccountLabel) ||
      !accountapi::exitValidID(id.OwnerID) || !accountapi::exitValidID(id.DeviceID) ||
      id.HardwareID.size() != machine::kHardwareIdentityLength || id.HardwareID.compare(0, hwPrefix.size(), hwPrefix) != 0 ||
      id.ExpiresAt == zeroTime() || !validExitCredentialRef(s.CredentialRef) ||
      s.CredentialRef.compare(0, std::strlen(kCredentialRefPrefix) + 65, id.tokenReference() + "/") != 0) {
    return rejected();
  }
  return {};
}

std::string encodeBundle(const exitCredentialBundle& b) {
  ojson j;
  j["apiBase"] = b.APIBase;
  j["owner"] = b.Owner;
  j["device"] = b.Device;
  j["hardware"] = b.Hardware;
  j["sstp"] = b.SSTP;
  j["refresh"] = b.Refresh;
  return jsontext::Dump(j);
}

// Gives nullopt for text that is no JSON object or has a field of the wrong type. The tokens
// themselves are not judged here.
std::optional<exitCredentialBundle> decodeBundle(const std::string& text) {
  const nlohmann::json j = jsontext::Parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  exitCredentialBundle b;
  if (!accountapi::readJSONText(j, "apiBase", b.APIBase) || !accountapi::readJSONText(j, "owner", b.Owner) || !accountapi::readJSONText(j, "device", b.Device) ||
      !accountapi::readJSONText(j, "hardware", b.Hardware) || !accountapi::readJSONText(j, "sstp", b.SSTP) || !accountapi::readJSONText(j, "refresh", b.Refresh)) {
    return std::nullopt;
  }
  return b;
}

bool validExitCredentialRef(const std::string& ref) {
  const size_t prefix = std::strlen(kCredentialRefPrefix);
  // 113 characters less the 16 of the prefix leave 97: one slash and 96 hex digits.
  if (ref.size() != 113 || ref.compare(0, prefix, kCredentialRefPrefix) != 0) return false;
  const std::string rest = ref.substr(prefix);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
  return isHex(rest.substr(0, slash)) && isHex(rest.substr(slash + 1));
}

}  // namespace velora::ternwick::state
