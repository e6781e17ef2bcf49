/*
 * Judges addresses by the country a lookup gives them and names by their suffix, so that the two
 * can be weighed against a local country. Codes are trimmed and upper-cased before comparison, and
 * an empty code stands for unknown throughout.
 */
#include "internal/dnspolicy/dns_arbitration.h"

#include <array>

#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {
namespace {

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A blank country means CN, so the result is never empty and cannot equal the empty code of an
// unknown address.
std::string LocalCode(std::string_view localCountry) {
  std::string code = AsciiUpper(TrimSpace(localCountry));
  return code.empty() ? "CN" : code;
}

// The address's code, trimmed and upper-cased; "" for unknown (including "ZZ").
std::string CodeOf(const std::vector<uint8_t>& ip, const IpCountryLookup* lookup) {
  // Without a lookup, or with a length that is neither IPv4 nor IPv6, the address is unknown.
  if (lookup == nullptr || (ip.size() != 4 && ip.size() != 16)) return {};
  std::string code = AsciiUpper(TrimSpace(lookup->Country(ip)));
  return code == "ZZ" ? std::string() : code;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view GeoClassificationName(GeoClassification g) {
  switch (g) {
    case GeoClassification::CN: return "CN";
    case GeoClassification::Global: return "Global";
    default: return "Unknown";
  }
}

GeoClassification classifyIPsByCountry(const IPList& ips, std::string_view localCountry,
                                       const IpCountryLookup* lookup) {
  const std::string local = LocalCode(localCountry);
  int inside = 0;
  int outside = 0;
  for (const auto& ip : ips) {
    const std::string code = CodeOf(ip, lookup);
    if (code.empty()) continue;
    (code == local ? inside : outside) += 1;
  }
  if (inside + outside == 0) return GeoClassification::Unknown;
  // A tie goes to CN: one address inside and one outside give CN, one inside and two outside give
  // Global.
  return inside < outside ? GeoClassification::Global : GeoClassification::CN;
}

bool hasLocalCountryIP(const IPList& ips, std::string_view localCountry, const IpCountryLookup* lookup) {
  const std::string local = LocalCode(localCountry);
  for (const auto& ip : ips) {
    if (CodeOf(ip, lookup) == local) return true;
  }
  return false;
}

bool isLikelyLocalDomain(std::string_view rawName, std::string_view localCountry) {
  std::string name = AsciiLower(rawName);
  // A fully qualified name may end in a dot; "example.cn." has to match ".cn".
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string country = AsciiLower(TrimSpace(localCountry));
  if (country.empty() || country == "cn") {
    // The leading dots make a suffix match whole labels, so "examplecn" is not taken as local.
    static const std::array<std::string_view, 7> kSuffixes = {
        ".cn", ".\u4e2d\u56fd", ".\u516c\u53f8", ".\u7f51\u7edc", ".gov.cn", ".edu.cn", ".org.cn"};
    for (std::string_view suffix : kSuffixes) {
      if (EndsWith(name, suffix)) return true;
    }
    return false;
  }
  return EndsWith(name, "." + country);
}

std::string IPListText(const IPList& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out += ' ';
    // An entry that does not convert adds no text, but its separating space is still written.
    if (auto a = netaddr::IPAddrFromBytes(ips[i])) out += netaddr::FormatIPAddr(*a);
  }
  return out + "]";
}

}  // namespace velora::dnspolicy
