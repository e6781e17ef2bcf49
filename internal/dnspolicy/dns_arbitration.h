// The pieces of the engine's arbitration that judge addresses and names by country.
//
// Stateless apart from the lookup given; any thread may call any function.
#pragma once

#include <string>
#include <string_view>

#include "internal/dnspolicy/ip_country.h"
#include "internal/dnspolicy/poison_filter.h"

namespace velora::dnspolicy {

// Unknown: no address with a known country. CN: at least as many addresses in the local
// country as outside it (printed "CN" whatever the local country). Global: more outside.
enum class GeoClassification { Unknown = 0, CN = 1, Global = 2 };
std::string_view GeoClassificationName(GeoClassification g);

// Counts the addresses (4 or 16 bytes) by country; "" and "ZZ" are unknown and ignored.
// `lookup` may be null (every address unknown).
GeoClassification classifyIPsByCountry(const IPList& ips, std::string_view localCountry,
                                       const IpCountryLookup* lookup);
// Whether any address lies in the local country.
bool hasLocalCountryIP(const IPList& ips, std::string_view localCountry, const IpCountryLookup* lookup);
// For CN (or no country): names under .cn, .中国, .公司, .网络 (and .gov.cn and the like);
// for another country: names under "." plus its code.
bool isLikelyLocalDomain(std::string_view name, std::string_view localCountry);

// "[192.0.2.1 2001:db8::1]", the way log lines print address lists.
std::string IPListText(const IPList& ips);

}  // namespace velora::dnspolicy
