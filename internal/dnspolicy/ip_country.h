// The IP-to-country lookup of the DNS engine: an IPv4 or IPv6 address to a two-letter
// country code, "" or "ZZ" for unknown.
//
// Two forms: the Linux one reads Debian's libloc database (ip_country_linux.cc); the
// portable range table (ip_country_table.h) reads a small text of prefixes and codes and
// serves tests and the Windows build (ip_country_win.cc). Nothing is downloaded or
// updated while running.
//
// Implementations are immutable once opened and safe for concurrent lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/runtime/result.h"

namespace velora::dnspolicy {

class IpCountryLookup {
 public:
  virtual ~IpCountryLookup() = default;
  // `address` has 4 or 16 bytes; any other length is unknown ("").
  virtual std::string Country(std::span<const uint8_t> address) const = 0;
};

// Where the system's database lives: libloc's database on Linux, a range table beside
// the program on Windows.
std::string DefaultIpCountryDatabase();

// Opens the system's form at `path`, read-only, once. A missing or damaged file is an
// error that names it.
Result<std::shared_ptr<const IpCountryLookup>> OpenIpCountryDatabase(const std::string& path);

}  // namespace velora::dnspolicy
