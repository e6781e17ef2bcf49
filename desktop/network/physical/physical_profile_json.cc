/*
 * Turns a physical profile into a JSON object and back, and a time point into RFC 3339 text and
 * back. Writing leaves out several fields when they are empty, and reading leaves an absent or
 * null field at its default, so those fields survive the round trip. The capture time goes through
 * the two time functions, which share one fixed text for the zero time. Nothing is kept between
 * calls.
 */
#include "desktop/network/physical/physical_profile_json.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/runtime/format.h"

namespace velora {
namespace {

// The zero time (a profile never captured) is written as the first instant of year 1.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The default time point stands for "never captured", so it is caught before the calendar code
  // would write it as a date in 1970.
  if (t == system_clock::time_point{}) return std::string(kZeroTimeText);
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast cuts towards zero, so a time before 1970 leaves a negative rest. For -0.25 s,
  // secs is 0 and nanos -250000000; this turns them into -1 and 750000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &tt);
  std::tm as_utc = local;  // the local fields read as UTC, less the instant: the offset
  // Two hours ahead of UTC, the local fields read as UTC lie 7200 s after the instant, so the
  // offset is 7200.
  const long offset = static_cast<long>(_mkgmtime(&as_utc) - tt);
#else
  localtime_r(&tt, &local);
  const long offset = local.tm_gmtoff;
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 005000000 and ends as ".005".
    std::string frac = Sprintf("%09d", static_cast<int64_t>(nanos));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  // The sign is written separately, so the divisions work on a positive number: -12600 gives
  // "-03:30".
  return out + Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", static_cast<int64_t>(abs / 3600),
                       static_cast<int64_t>((abs % 3600) / 60));
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  if (text == kZeroTimeText) return std::chrono::system_clock::time_point{};
  const Error bad = Errorf("invalid RFC 3339 time %q", std::string(text));
  // Reads exactly n decimal digits and checks the bounds itself. A sign or a space is refused, and
  // *out is set only on success.
  auto digits = [&](size_t at, size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test has to come before the direct indexing of text. Twenty characters is the
  // shortest form: 19 for date and time, and one for "Z".
  if (!digits(0, 4, &y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &mo) || text[7] != '-' ||
      !digits(8, 2, &d) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, &h) || text[13] != ':' ||
      !digits(14, 2, &mi) || text[16] != ':' || !digits(17, 2, &s)) {
    return bad;
  }
  // Second 60 is allowed for leap seconds; added as a duration, 23:59:60 becomes 00:00:00 of the
  // next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are read but dropped. For ".25" this gives 25 with n = 2, and the
      // seven multiplications below make it 250000000.
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad;
    for (; n < 9; ++n) nanos *= 10;
  }
  long offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, &oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, &om)) return bad;
    if (oh > 23 || om > 59) return bad;
    // The text holds local time, which is UTC plus the offset, so the offset is subtracted below:
    // 12:00+02:00 is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad;
  }
  if (at != text.size()) return bad;
  using namespace std::chrono;
  const auto days = sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d)));
  // The cast drops what is finer than the clock's own tick.
  return time_point_cast<system_clock::duration>(days + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) -
                                                 seconds(offset));
}

nlohmann::ordered_json PhysicalProfileToJSON(const PhysicalNetworkProfile& p) {
  nlohmann::ordered_json j;
  j["service_name"] = p.ServiceName;
  j["interface_name"] = p.InterfaceName;
  // 0 is also the default when reading, so leaving it out loses nothing.
  if (p.InterfaceIndex != 0) j["interface_index"] = p.InterfaceIndex;
  if (!p.InterfaceGUID.empty()) j["interface_guid"] = p.InterfaceGUID;
  j["ip_mode"] = p.IPMode;
  j["dns_mode"] = p.DNSMode;
  if (!p.IPAddress.empty()) j["ip_address"] = p.IPAddress;
  if (!p.IPv6Address.empty()) j["ipv6_address"] = p.IPv6Address;
  if (!p.IPv6Router.empty()) j["ipv6_router"] = p.IPv6Router;
  if (!p.SubnetMask.empty()) j["subnet_mask"] = p.SubnetMask;
  if (!p.Router.empty()) j["router"] = p.Router;
  if (!p.DNSServers.empty()) j["dns_servers"] = p.DNSServers;
  if (!p.SSID.empty()) j["ssid"] = p.SSID;
  j["captured_at"] = FormatRFC3339Local(p.CapturedAt);
  return j;
}

Result<PhysicalNetworkProfile> PhysicalProfileFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("physical network profile is not an object");
  PhysicalNetworkProfile p;
  // Reading goes on after a wrong field, and each new problem replaces the one before, so the last
  // one found is returned.
  Error bad;
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) bad = Errorf("physical network profile field %s is not text", key);
    else *out = it->get<std::string>();
  };
  text("service_name", &p.ServiceName);
  text("interface_name", &p.InterfaceName);
  if (auto it = j.find("interface_index"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) bad = Error::New("physical network profile field interface_index is not an integer");
    else p.InterfaceIndex = it->get<int64_t>();
  }
  text("interface_guid", &p.InterfaceGUID);
  text("ip_mode", &p.IPMode);
  text("dns_mode", &p.DNSMode);
  text("ip_address", &p.IPAddress);
  text("ipv6_address", &p.IPv6Address);
  text("ipv6_router", &p.IPv6Router);
  text("subnet_mask", &p.SubnetMask);
  text("router", &p.Router);
  if (auto it = j.find("dns_servers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      bad = Error::New("physical network profile field dns_servers is not a list");
    } else {
      for (const auto& s : *it) {
        if (!s.is_string()) bad = Error::New("physical network profile field dns_servers is not a list of text");
        else p.DNSServers.push_back(s.get<std::string>());
      }
    }
  }
  text("ssid", &p.SSID);
  std::string captured;
  text("captured_at", &captured);
  // Checked before the time is parsed, so a field of the wrong type is reported ahead of a
  // malformed time.
  if (bad) return bad;
  if (!captured.empty()) {
    auto t = ParseRFC3339(captured);
    if (!t.ok()) return t.error();
    p.CapturedAt = *t;
  }
  return p;
}
}  // namespace velora
