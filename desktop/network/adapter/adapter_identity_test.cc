/*
 * Runs AdapterIdentityGUID over a table of index and name pairs and checks the form of the text,
 * that a second call repeats it, and that no two pairs share one.
 */
#include "desktop/network/adapter/adapter_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velora {
namespace {

TEST(AdapterIdentityTest, StableNormalisedAndDistinct) {
  const std::regex guid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Some pairs share only the index or only the name, such as 2 and 12 with eth0, so both inputs
  // must influence the result.
  const std::pair<int, std::string> inputs[] = {{0, ""},     {1, "lo"},    {2, "eth0"}, {12, "eth0"},
                                                {1, "2|lo"}, {12, "lo"},   {2, "eth1"}, {-1, ""}};
  for (const auto& [index, name] : inputs) {
    const std::string id = AdapterIdentityGUID(index, name);
    EXPECT_TRUE(std::regex_match(id, guid)) << id;
    EXPECT_NE(id, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(id, AdapterIdentityGUID(index, name)) << "must be deterministic";
    // insert gives false for a text already in the set.
    EXPECT_TRUE(seen.insert(id).second) << "collision for " << index << " " << name;
  }
  // "1|2|lo" and "12|lo" must not fold to the same text.
  EXPECT_NE(AdapterIdentityGUID(1, "2|lo"), AdapterIdentityGUID(12, "lo"));
}

}  // namespace
}  // namespace velora
