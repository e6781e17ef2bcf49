/*
 * Checks address-to-country lookup and the local-or-global decisions built on it. FixtureTable
 * parses a range file under the source tree, and the resulting table serves both the direct
 * lookups and the classification tests. Malformed texts are parsed from strings instead, so each
 * expected error can be compared whole. The domain name checks at the end need no table.
 */
#include "internal/dnspolicy/ip_country.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/dnspolicy/dns_arbitration.h"
#include "internal/dnspolicy/ip_country_table.h"

namespace velora::dnspolicy {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const IpCountryTable> FixtureTable() {
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/internal/dnspolicy/testdata/ip_country_fixture.txt");
  auto t = IpCountryTable::Parse(in);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

TEST(IpCountryTable, LongestPrefixWins) {
  auto t = FixtureTable();
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{192, 0, 2, 5}, "CN"},
      {{198, 51, 100, 255}, "US"},
      {{203, 0, 113, 76}, "DE"},
      {{203, 0, 113, 77}, "ZZ"},
      {{10, 0, 0, 1}, ""},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 5}, "CN"},  // IPv4-mapped
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "CN"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, ""},
      {{1, 2, 3}, ""},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(t->Country(ip), want) << ip.size();
}

TEST(IpCountryTable, MalformedLinesNameTheirNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# c\n1.2.3.0/33 CN\n", "line 2: invalid address range \"1.2.3.0/33\""},
      {"1.2.3.0/24 China\n", "line 1: invalid country code \"China\""},
      {"1.2.3.0/24 cn\n", "line 1: invalid country code \"cn\""},
      {"1.2.3.0/24\n", "line 1: expected a prefix and a country code"},
  };
  for (const auto& [text, want] : cases) {
    std::istringstream in(text);
    auto t = IpCountryTable::Parse(in);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().message(), want);
  }
}

TEST(IpCountryClassification, CountsAndLocalNames) {
  auto t = FixtureTable();
  const Bytes cn = {192, 0, 2, 1}, us = {198, 51, 100, 1}, zz = {203, 0, 113, 77}, none = {10, 0, 0, 1};
  EXPECT_EQ(classifyIPsByCountry({}, "CN", t.get()), GeoClassification::Unknown);
  // Neither ZZ nor an address without a country counts for either side, so no evidence is left.
  EXPECT_EQ(classifyIPsByCountry({zz, none}, "CN", t.get()), GeoClassification::Unknown);
  EXPECT_EQ(classifyIPsByCountry({cn, us}, "cn ", t.get()), GeoClassification::CN);  // a tie counts as local
  EXPECT_EQ(classifyIPsByCountry({cn, us, us}, "", t.get()), GeoClassification::Global);
  EXPECT_EQ(classifyIPsByCountry({us}, "US", t.get()), GeoClassification::CN);  // prints CN for any local country
  EXPECT_EQ(GeoClassificationName(GeoClassification::CN), "CN");
  EXPECT_TRUE(hasLocalCountryIP({none, us}, "us", t.get()));
  EXPECT_FALSE(hasLocalCountryIP({none, cn}, "US", t.get()));
  // The country must be the last label: case and a trailing dot do not matter, but "a.cn.example"
  // below fails.
  for (const char* name : {"a.cn.", "gov.cn", "x.\u4e2d\u56fd", "EXAMPLE.CN.", ".cn"}) {
    EXPECT_TRUE(isLikelyLocalDomain(name, "CN")) << name;
  }
  EXPECT_FALSE(isLikelyLocalDomain("example.com.", ""));
  EXPECT_FALSE(isLikelyLocalDomain("a.cn.example", "CN"));
  EXPECT_TRUE(isLikelyLocalDomain("shop.example.de.", " de"));
  EXPECT_FALSE(isLikelyLocalDomain("shop.example.cn.", "DE"));
}

}  // namespace
}  // namespace velora::dnspolicy
