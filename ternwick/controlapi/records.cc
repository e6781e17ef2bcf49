/*
 * Turns reply bodies into registrations, account lists and commands, and checks them against fixed
 * rules. Each decoder parses the body, loads the object into Members and reads it member by
 * member, stopping at the first one of a wrong type. Account rules are applied while decoding, and
 * one bad account refuses the whole list. A registration or a command comes back merely decoded,
 * so its caller still has to run Validate or ValidateCommand.
 */
#include "ternwick/controlapi/records.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "internal/jsontext/json_text.h"
#include "ternwick/controlapi/civil_time.h"
#include "ternwick/controlapi/errors.h"
#include "ternwick/controlapi/json_members.h"
#include "ternwick/internal/ppp/ip_address.h"

namespace velora::ternwick::controlapi {
namespace {

using control::ValidID;

bool ParseJSON(std::string_view body, nlohmann::json* out) {
  *out = jsontext::Parse(body, nullptr, false);
  return !out->is_discarded();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for empty text, so callers check the length as well.
bool AllHex(std::string_view s) { return std::all_of(s.begin(), s.end(), IsHex); }

// Strict dotted quad: four decimal parts 0-255 without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    // At most three digits are read, which keeps value at 999 or below; a fourth digit stays
    // unread and fails the next dot check or the final end check.
    int value = 0;
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) value = value * 10 + (text[pos++] - '0');
    const size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool GlobalUnicastIPv6(std::string_view text) {
  auto ip = ppp::IPAddress::Parse(text);
  return ip && ip->v6 && ip->zone.empty() && !ip->IsV4MappedV6() && ip->IsGlobalUnicastV6();
}

// Missing members pass here and are left for ValidAccount to refuse. On failure the account may
// already be partly filled.
bool DecodeAccount(const nlohmann::json& j, Account* a) {
  Members m;
  if (!m.Load(j)) return false;
  std::string expires;
  if (!m.String("lease_id", &a->LeaseID) || !m.String("account_id", &a->AccountID) ||
      !m.String("username", &a->Username) || !m.String("password_verifier", &a->Verifier) ||
      !m.String("auth_protocol", &a->AuthProtocol) || !m.String("assigned_ip", &a->AssignedIP) ||
      !m.String("server_ip", &a->ServerIP) || !m.Strings("dns_servers", &a->DNSServers) ||
      !m.Int("max_sessions", &a->MaxSessions) || !m.String("expires_at", &expires) ||
      !m.Int("config_version", &a->ConfigVersion)) {
    return false;
  }
  if (!expires.empty()) {
    auto t = ParseRFC3339(expires);
    if (!t) return false;
    a->ExpiresAt = *t;
  }
  return true;
}

bool ValidAccount(const Account& a) {
  if (!ValidID(a.LeaseID) || !ValidID(a.AccountID) || !ValidID(a.Username)) return false;
  if (a.AuthProtocol != "mschapv2" || a.MaxSessions != 1) return false;
  // Comparing the text is enough: ParseIPv4 refuses leading zeros, so an address has only one
  // accepted spelling.
  if (!UsableIPv4(a.AssignedIP) || !UsableIPv4(a.ServerIP) || a.AssignedIP == a.ServerIP) return false;
  // The epoch is what a missing or null expires_at leaves behind, so an account without an expiry
  // is refused.
  if (a.ExpiresAt == std::chrono::system_clock::time_point{}) return false;
  if (a.DNSServers.empty() || a.DNSServers.size() > 2) return false;
  for (const std::string& d : a.DNSServers) {
    if (!UsableIPv4(d) && !GlobalUnicastIPv6(d)) return false;
  }
  // 40 is the 8 characters of "nt-hash:" plus 32 hex digits. Testing the size first also keeps
  // substr(8) in range.
  return a.Verifier.size() == 40 && a.Verifier.starts_with("nt-hash:") && AllHex(std::string_view(a.Verifier).substr(8));
}

}  // namespace

bool UsableIPv4(std::string_view text) {
  auto a = ParseIPv4(text);
  if (!a) return false;
  if ((*a)[0] == 0 && (*a)[1] == 0 && (*a)[2] == 0 && (*a)[3] == 0) return false;
  // The mask keeps the top four bits: 239 (0xef) gives 0xe0 and is refused, while 240 (0xf0) gives
  // 0xf0 and passes.
  return ((*a)[0] & 0xf0) != 0xe0;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  // Reads exactly n digits starting at `at`, with no sign or space allowed, and writes the result
  // only on success.
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!IsDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !num(0, 4, &year) || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' || !num(8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' || !num(14, 2, &minute) || s[16] != ':' ||
      !num(17, 2, &second)) {
    return std::nullopt;
  }
  // February has 29 days in this table; the leap year test below refuses the 29th in common years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. From the tenth digit on the
    // scale is 0, so a long fraction cannot overflow the sum before the length check refuses it.
    int64_t scale = 100000000;
    while (pos < s.size() && IsDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // A successful num proves only that the two hour digits exist, so the colon's index is checked
    // before it is read.
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is local time minus UTC and is subtracted below: 01:00:00+01:00 becomes 3600 -
    // 3600 = 0.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  // The limit is one second short of the full range, which leaves room for the fraction added
  // afterwards.
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

bool Registration::HasCapability(std::string_view name) const {
  return std::find(Capabilities.begin(), Capabilities.end(), name) != Capabilities.end();
}

Error Registration::Validate(std::string_view expected_device_id) const {
  // Identity and state come before the runtime checks, so a registration that fails both groups
  // reports kErrProtocolInvalid.
  if (!ValidID(GatewayID) || DeviceID != expected_device_id || !Enabled || !DeviceAuthenticated || !DataTLS) {
    return kErrProtocolInvalid;
  }
  if (!ValidID(RuntimeID) || RuntimeProtocol != 1 || !HasCapability(kRuntimeFencing)) return kErrCapabilityRequired;
  return Error();
}

Result<Registration> DecodeRegistration(std::string_view body) {
  nlohmann::json j;
  Members m;
  Registration r;
  if (!ParseJSON(body, &j) || !m.Load(j) || !m.String("gateway_id", &r.GatewayID) ||
      !m.String("device_id", &r.DeviceID) || !m.Bool("enabled", &r.Enabled) ||
      !m.Bool("device_authenticated", &r.DeviceAuthenticated) || !m.Bool("data_tls", &r.DataTLS) ||
      !m.String("runtime_id", &r.RuntimeID) || !m.Int("runtime_protocol", &r.RuntimeProtocol) ||
      !m.Strings("capabilities", &r.Capabilities)) {
    return kErrProtocolInvalid;
  }
  return r;
}

Result<std::vector<Account>> DecodeAccounts(std::string_view body) {
  nlohmann::json j;
  Members m;
  if (!ParseJSON(body, &j) || !m.Load(j)) return kErrProtocolInvalid;
  std::vector<Account> accounts;
  const nlohmann::json* list = m.Find("accounts");
  // A missing or null list counts as an empty one, not as an error.
  if (!list) return accounts;
  if (!list->is_array() || list->size() > kMaxAccounts) return kErrProtocolInvalid;
  std::set<std::string> usernames, leases;
  accounts.reserve(list->size());
  for (const auto& item : *list) {
    Account a;
    // The sets are touched only for an account that is already valid; insert gives a false second
    // for a username or lease seen earlier in the list. The comparison is case-sensitive.
    const bool ok = DecodeAccount(item, &a) && ValidAccount(a) && usernames.insert(a.Username).second &&
                    leases.insert(a.LeaseID).second;
    // Stored before ok is tested, so that Wipe is also given the account that failed.
    accounts.push_back(std::move(a));
    if (!ok) {
      Wipe(accounts);
      return kErrProtocolInvalid;
    }
  }
  return accounts;
}

// Numbers of any int64_t value are accepted here; the ranges for port and lifetime are left to
// ValidateCommand.
Result<control::Command> DecodeCommand(std::string_view body) {
  nlohmann::json j;
  Members m;
  control::Command c;
  if (!ParseJSON(body, &j) || !m.Load(j) || !m.String("command", &c.Command) ||
      !m.String("session_id", &c.SessionID) || !m.String("lease_id", &c.LeaseID) ||
      !m.String("account_id", &c.AccountID) || !m.String("gateway_id", &c.GatewayID) ||
      !m.String("device_id", &c.DeviceID) || !m.String("assigned_ip", &c.AssignedIP) ||
      !m.String("username", &c.Username) || !m.String("middle_data_host", &c.DataHost) ||
      !m.Int("middle_data_port", &c.DataPort) || !m.String("one_time_token", &c.OneTimeToken) ||
      !m.Int("expires_in_ms", &c.ExpiresInMS) || !m.String("stream_type", &c.StreamType) ||
      !m.String("public_certificate_sha256", &c.PublicCertificateSHA256)) {
    return kErrProtocolInvalid;
  }
  return c;
}

Error ValidateCommand(const control::Command& c, const Registration& r, const Account& a,
                      std::chrono::system_clock::time_point now) {
  // The account must expire strictly after now; expiring at that very moment is refused. The
  // host's forbidden set is given a length of 10, nine characters plus the literal's terminating
  // NUL, so a host with an embedded NUL is refused too. The registration is only compared with,
  // not validated, here.
  const bool ok =
      c.Command == "SSTP_SESSION_OPEN" && c.StreamType == "sstp" && ValidID(c.SessionID) &&
      c.GatewayID == r.GatewayID && c.DeviceID == r.DeviceID && c.LeaseID == a.LeaseID &&
      c.AccountID == a.AccountID && c.Username == a.Username && c.AssignedIP == a.AssignedIP && a.ExpiresAt > now &&
      c.ExpiresInMS >= 1 && c.ExpiresInMS <= 15000 && ValidID(c.OneTimeToken) && c.DataPort >= 1 &&
      c.DataPort <= 65535 && !c.DataHost.empty() && c.DataHost.size() <= 253 &&
      c.DataHost.find_first_of(std::string_view("/\\@?# \t\r\n", 10)) == std::string::npos &&
      c.PublicCertificateSHA256.size() == 64 && AllHex(c.PublicCertificateSHA256);
  return ok ? Error() : kErrProtocolInvalid;
}

}  // namespace velora::ternwick::controlapi
