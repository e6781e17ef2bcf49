#include "ternwick/state/exit_state.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::state {
namespace {

using ojson = nlohmann::ordered_json;

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool isHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validLabel(const std::string& s) {
  return s.size() <= 256 && s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool canonical(const std::string& origin) {
  if (origin.empty()) return false;
  auto c = accountapi::canonicalExitOrigin(origin);
  return c.ok() && *c == origin;
}

const Error& rejected() { return exitcodes::kProtocolRejected; }

// Reads `key` into a text field when present; a type mismatch is an error.
bool readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

SysTime zeroTime() { return SysTime(std::chrono::seconds(daysFromCivil(1, 1, 1) * 86400)); }

std::string formatRFC3339(SysTime t) {
  const int64_t us = t.time_since_epoch().count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<SysTime> parseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 6) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset;
  return SysTime(std::chrono::microseconds(secs * 1000000 + frac));
}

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
  if (!s.CredentialRef.empty()) j["credentialRef"] = s.CredentialRef;
  if (!s.RetiredRefs.empty()) j["retiredCredentialRefs"] = s.RetiredRefs;
  if (s.EnableIPv6) j["enableIPv6"] = true;
  j["resumeOnLaunch"] = s.ResumeOnLaunch;
  j["requested"] = s.Requested;
  j["scope"] = s.Scope;
  return j.dump(2);
}

Result<exitStoredState> decodeExitState(const std::string& bytes) {
  const nlohmann::json j = jsontext::Parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return rejected();
  exitStoredState s = emptyExitState();
  auto version = j.find("schemaVersion");
  if (version == j.end() || version->is_null()) return s;
  const auto v = jsontext::Int64(*version);
  if (!v) return rejected();
  if (*v == 0) return s;
  if (*v != 1) return rejected();
  if (!readText(j, "credentialRef", s.CredentialRef) || !readBool(j, "enableIPv6", s.EnableIPv6) ||
      !readBool(j, "resumeOnLaunch", s.ResumeOnLaunch) || !readBool(j, "requested", s.Requested) ||
      !readText(j, "scope", s.Scope)) {
    return rejected();
  }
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
    if (!readText(*id, "accountLabel", r.AccountLabel) || !readText(*id, "apiBase", r.APIBase) ||
        !readText(*id, "ownerID", r.OwnerID) || !readText(*id, "deviceID", r.DeviceID) ||
        !readText(*id, "hardwareID", r.HardwareID) || !readText(*id, "controlURL", r.ControlURL) ||
        !readText(*id, "expiresAt", expires)) {
      return rejected();
    }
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
  for (const std::string& r : s.RetiredRefs) {
    if (!validExitCredentialRef(r) || r == s.CredentialRef) return rejected();
  }
  if (!s.Identity) {
    if (!s.CredentialRef.empty() || s.Requested || s.ResumeOnLaunch || s.EnableIPv6) return rejected();
    return {};
  }
  const exitIdentityRecord& id = *s.Identity;
  const std::string hwPrefix = machine::kHardwareIdentityPrefix;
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
  return j.dump();
}

std::optional<exitCredentialBundle> decodeBundle(const std::string& text) {
  const nlohmann::json j = jsontext::Parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  exitCredentialBundle b;
  if (!readText(j, "apiBase", b.APIBase) || !readText(j, "owner", b.Owner) || !readText(j, "device", b.Device) ||
      !readText(j, "hardware", b.Hardware) || !readText(j, "sstp", b.SSTP) || !readText(j, "refresh", b.Refresh)) {
    return std::nullopt;
  }
  return b;
}

bool validExitCredentialRef(const std::string& ref) {
  const size_t prefix = std::strlen(kCredentialRefPrefix);
  if (ref.size() != 113 || ref.compare(0, prefix, kCredentialRefPrefix) != 0) return false;
  const std::string rest = ref.substr(prefix);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
  return isHex(rest.substr(0, slash)) && isHex(rest.substr(slash + 1));
}

}  // namespace velora::ternwick::state
