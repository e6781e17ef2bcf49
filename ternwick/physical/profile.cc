/*
 * Checks the description of a physical path and converts it to and from JSON. Validate applies the
 * field rules through the address tests, which look at raw bytes in network order. UnmarshalJSON
 * checks types and number ranges but does not call Validate, so a profile that parses can still
 * break the field rules and callers must validate it separately. Both directions share the text
 * form of IPAddr, and each rejection carries the same error, physical_network_unavailable.
 */
#include "ternwick/physical/profile.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

// Also true for an unset address, whose length is 0.
bool allZero(const netstack::Address& a) {
  for (size_t i = 0; i < a.len; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

// IPv4 multicast has the top bits 1110: 224 (0xE0) and 239 (0xEF) both mask to 0xE0, while 240
// (0xF0) does not.
bool isMulticast(const netstack::Address& a) {
  if (a.is_v4()) return (a.bytes[0] & 0xF0) == 0xE0;
  return a.is_v6() && a.bytes[0] == 0xFF;
}

bool isLoopback(const netstack::Address& a) {
  if (a.is_v4()) return a.bytes[0] == 127;
  if (!a.is_v6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

// Strips braces and whitespace from both ends only, so "{ab}" gives "ab" and "{}" or blanks give
// "".
std::string trimGUID(const std::string& s) {
  size_t b = 0, e = s.size();
  auto trimmed = [](char c) { return c == '{' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < e && trimmed(s[b])) ++b;
  while (e > b && trimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

nlohmann::json addressJSON(const IPAddr& a) { return a.ToString(); }

// A JSON address: null keeps the field unset; "" is unset too.
Error readAddress(const nlohmann::json& j, IPAddr& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return exitcodes::kPhysicalNetworkUnavailable;
  const std::string text = j.get<std::string>();
  if (text.empty()) {
    out = IPAddr{};
    return {};
  }
  auto parsed = IPAddr::Parse(text);
  if (!parsed) return exitcodes::kPhysicalNetworkUnavailable;
  out = *parsed;
  return {};
}

Error readU32(const nlohmann::json& j, uint32_t& out) {
  if (j.is_null()) return {};
  auto v = jsontext::Int64(j);
  // The range is checked before narrowing: 4294967295 passes, 4294967296 and -1 are errors instead
  // of wrapping.
  if (!v || *v < 0 || *v > 0xFFFFFFFFll) return exitcodes::kPhysicalNetworkUnavailable;
  out = static_cast<uint32_t>(*v);
  return {};
}

}  // namespace

std::string IPAddr::ToString() const {
  if (!set()) return "";
  std::string text = addr.ToString();
  if (!zone.empty()) text += "%" + zone;
  return text;
}

std::optional<IPAddr> IPAddr::Parse(const std::string& text) {
  IPAddr out;
  std::string host = text;
  // Splits at the first percent sign: "fe80::1%3" gives the host "fe80::1" and the zone "3". An
  // empty zone, as in "fe80::1%", is refused, and so is a zone on an IPv4 address.
  if (const size_t pct = text.find('%'); pct != std::string::npos) {
    out.zone = text.substr(pct + 1);
    host = text.substr(0, pct);
    if (out.zone.empty()) return std::nullopt;
  }
  out.addr = netstack::Address::Parse(host);
  if (out.addr.len == 0) return std::nullopt;
  if (!out.zone.empty() && !out.addr.is_v6()) return std::nullopt;
  return out;
}

// Ten zero bytes, then FF FF; the IPv4 address fills bytes 12 to 15.
bool isIPv4Mapped(const netstack::Address& a) {
  if (!a.is_v6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

// Matches fe80::/10. The mask keeps two bits of the second byte, so fe80 to febf match and fec0
// does not.
bool isIPv6LinkLocal(const netstack::Address& a) {
  return a.is_v6() && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool isGlobalUnicast(const netstack::Address& a) {
  if (a.len == 0 || allZero(a) || isLoopback(a) || isMulticast(a)) return false;
  if (a.is_v4()) {
    if (a.bytes[0] == 169 && a.bytes[1] == 254) return false;
    if (a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255) return false;
    return true;
  }
  if (isIPv6LinkLocal(a)) return false;
  if (isIPv4Mapped(a)) {
    netstack::Address v4 = netstack::Address::V4(std::span<const uint8_t>(a.bytes.data() + 12, 4));
    return isGlobalUnicast(v4);
  }
  return true;
}

Error Profile::Validate() const {
  const Error bad = exitcodes::kPhysicalNetworkUnavailable;
  if (MTU != 0 && (MTU < 576 || MTU > 65535)) return bad;
  if (InterfaceIndex == 0 || trimGUID(InterfaceGUID).empty()) return bad;
  if (!isGlobalUnicast(Source.addr) || isIPv4Mapped(Source.addr) || !Source.zone.empty()) return bad;
  // Source is known to be set by now, so equal lengths also rule out an unset gateway. A
  // link-local gateway is accepted.
  if (Gateway.addr.len != Source.addr.len || allZero(Gateway.addr) || isMulticast(Gateway.addr)) return bad;
  if (DNS.empty()) return bad;
  if (SourceIPv6.set()) {
    if (!SourceIPv6.addr.is_v6() || isIPv4Mapped(SourceIPv6.addr) || !isGlobalUnicast(SourceIPv6.addr) ||
        !SourceIPv6.zone.empty()) {
      return bad;
    }
  }
  for (const IPAddr& d : DNS) {
    // Servers may be of either family, whatever Source is, and link-local ones pass.
    if (!d.set() || isIPv4Mapped(d.addr) || isMulticast(d.addr) || allZero(d.addr) || isLoopback(d.addr)) return bad;
  }
  return {};
}

std::string Profile::MarshalJSON() const {
  // The ordered type keeps insertion order, so the lines below fix the key order of the text.
  nlohmann::ordered_json j;
  j["interfaceGUID"] = InterfaceGUID;
  j["interfaceIndex"] = InterfaceIndex;
  j["source"] = addressJSON(Source);
  j["sourceIPv6"] = addressJSON(SourceIPv6);
  j["gateway"] = addressJSON(Gateway);
  nlohmann::ordered_json dns = nlohmann::ordered_json::array();
  for (const IPAddr& d : DNS) dns.push_back(d.ToString());
  // An empty list is written as null, which UnmarshalJSON reads back as an empty list.
  j["dns"] = DNS.empty() ? nlohmann::ordered_json(nullptr) : dns;
  if (MTU != 0) j["mtu"] = MTU;
  return jsontext::Dump(j);
}

Result<Profile> Profile::UnmarshalJSON(const std::string& text) {
  const nlohmann::json j = jsontext::Parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return exitcodes::kPhysicalNetworkUnavailable;
  Profile p;
  for (const auto& [key, value] : j.items()) {
    Error err;
    if (key == "interfaceGUID") {
      if (value.is_string()) {
        p.InterfaceGUID = value.get<std::string>();
      } else if (!value.is_null()) {
        err = exitcodes::kPhysicalNetworkUnavailable;
      }
    } else if (key == "interfaceIndex") {
      err = readU32(value, p.InterfaceIndex);
    } else if (key == "source") {
      err = readAddress(value, p.Source);
    } else if (key == "sourceIPv6") {
      err = readAddress(value, p.SourceIPv6);
    } else if (key == "gateway") {
      err = readAddress(value, p.Gateway);
    } else if (key == "dns") {
      if (value.is_array()) {
        for (const auto& d : value) {
          IPAddr a;
          // Stricter than the other address fields: a null or "" entry is an error here, as a list
          // has no use for an unset server. The break leaves only the inner loop; the check after
          // the key chain returns the error.
          if (!d.is_string() || (err = readAddress(d, a)) || !a.set()) {
            err = exitcodes::kPhysicalNetworkUnavailable;
            break;
          }
          p.DNS.push_back(a);
        }
      } else if (!value.is_null()) {
        err = exitcodes::kPhysicalNetworkUnavailable;
      }
    } else if (key == "mtu") {
      err = readU32(value, p.MTU);
    }
    if (err) return err;
  }
  return p;
}

}  // namespace velora::ternwick::physical
