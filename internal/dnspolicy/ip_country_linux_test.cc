// The libloc database behind the Linux IP-to-country lookup.
#include "internal/dnspolicy/ip_country.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace velora::dnspolicy {
namespace {

using Bytes = std::vector<uint8_t>;

// Covers two separate failures: a path that cannot be opened, and a file that opens but that
// libloc rejects. The first is matched only on the quoted path, because the rest of the text comes
// from strerror.
TEST(IpCountryDatabase, MissingOrDamagedFileIsNamed) {
  auto missing = OpenIpCountryDatabase("/nonexistent/location.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("\"/nonexistent/location.db\""), std::string::npos)
      << missing.error().message();
  const std::string damaged = ::testing::TempDir() + "/damaged-location.db";
  {
    // The inner block closes the stream, so all 4096 bytes are on disk before the file is opened
    // for reading.
    std::ofstream out(damaged, std::ios::binary);
    out << std::string(4096, 'x');
  }
  auto bad = OpenIpCountryDatabase(damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "open IP country database \"" + damaged + "\": not a valid location database");
}

// The database of the libloc-database package, read by libloc.
TEST(IpCountryDatabase, SystemDatabaseKnowsWellKnownAddresses) {
  // Needs the package installed: without it the test fails rather than being skipped.
  auto db = OpenIpCountryDatabase(DefaultIpCountryDatabase());
  ASSERT_TRUE(db.ok()) << db.error().message() << " (install libloc-database)";
  EXPECT_EQ((*db)->Country(Bytes{223, 5, 5, 5}), "CN");
  EXPECT_EQ((*db)->Country(Bytes{8, 8, 8, 8}), "US");
  EXPECT_EQ((*db)->Country(Bytes{0x24, 0x00, 0x32, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "CN");  // 2400:3200::1
  // A private address belongs to no country, so the answer is empty.
  EXPECT_EQ((*db)->Country(Bytes{10, 0, 0, 1}), "");
}

}  // namespace
}  // namespace velora::dnspolicy
