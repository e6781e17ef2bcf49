// IpCountryTable: the portable IP-to-country lookup, a sorted table of address ranges.
//
// Text form, one entry a line: a prefix ("192.0.2.0/24", "2001:db8::/32") or a single
// address, blanks, and a two-letter code; "#" starts a comment line. The longest prefix
// that covers an address wins.
//
// Immutable after parsing; any thread may look up.
#pragma once

#include <array>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "internal/dnspolicy/ip_country.h"

namespace velora::dnspolicy {

class IpCountryTable : public IpCountryLookup {
 public:
  // Fails with "line %d: ..." on the first malformed line.
  static Result<std::shared_ptr<const IpCountryTable>> Parse(std::istream& in);
  std::string Country(std::span<const uint8_t> address) const override;

 private:
  struct Entry {
    std::array<uint8_t, 16> network{};  // IPv4 as IPv4-mapped IPv6
    int bits = 0;                       // of the 128-bit form
    std::string code;
  };
  std::vector<std::vector<Entry>> byLength_ = std::vector<std::vector<Entry>>(129);  // sorted by network
};

}  // namespace velora::dnspolicy
