/*
 * Checks ResolveScalar with a table of untagged scalars, comparing both value and JSON type, and
 * then with quoted and explicitly tagged ones, including tags that do not fit their text.
 */
#include "internal/configdocument/yaml_scalars.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace velora::configdocument {
namespace {

using Json = nlohmann::ordered_json;

TEST(YamlScalarsTest, PlainScalarsFollowYaml11) {
  // The near misses matter as much as the matches: "y", "yES", "-", "0x" and "1.2.3" must stay
  // strings, and "08" must become a float because it is not octal.
  struct {
    const char* text;
    Json want;
  } cases[] = {
      {"yes", true},          {"No", false},           {"ON", true},           {"off", false},
      {"True", true},         {"FALSE", false},        {"y", "y"},             {"yES", "yES"},
      {"~", nullptr},         {"null", nullptr},       {"", nullptr},          {"0", 0},
      {"-17", -17},           {"+5", 5},               {"1_000", 1000},        {"0x1F", 31},
      {"0o17", 15},           {"017", 15},             {"0b101", 5},           {"08", 8.0},
      {"1.5", 1.5},           {"1e3", 1000.0},         {".5", 0.5},            {"-", "-"},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", uint64_t{18446744073709551615u}},
      {"1.2.3", "1.2.3"},     {"10.0.0.0/8", "10.0.0.0/8"}, {"0x", "0x"},    {"abc", "abc"},
  };
  for (const auto& tc : cases) {
    std::optional<Json> got = ResolveScalar(tc.text, "?");
    ASSERT_TRUE(got.has_value()) << tc.text;
    EXPECT_EQ(*got, tc.want) << tc.text << " gave " << got->dump();
    // JSON equality treats 8 and 8.0 as equal, so only the type shows whether a number came back
    // as integer, unsigned or float.
    EXPECT_EQ(got->type(), tc.want.type()) << tc.text;
  }
  EXPECT_TRUE(std::isinf(ResolveScalar("-.inf", "?")->get<double>()));
  // NaN is unequal to itself, so it cannot go in the table.
  EXPECT_TRUE(std::isnan(ResolveScalar(".NaN", "?")->get<double>()));
}

TEST(YamlScalarsTest, TagsAndQuotes) {
  EXPECT_EQ(*ResolveScalar("yes", "!"), "yes");
  EXPECT_EQ(*ResolveScalar("12", "tag:yaml.org,2002:str"), "12");
  EXPECT_EQ(*ResolveScalar("12", "tag:yaml.org,2002:float"), 12.0);
  EXPECT_EQ(*ResolveScalar("on", "tag:yaml.org,2002:bool"), true);
  // Untagged, "abc" would simply be a string; an explicit tag turns the mismatch into no value.
  EXPECT_FALSE(ResolveScalar("abc", "tag:yaml.org,2002:int").has_value());
  EXPECT_FALSE(ResolveScalar("maybe", "tag:yaml.org,2002:bool").has_value());
  EXPECT_FALSE(ResolveScalar("x", "tag:yaml.org,2002:null").has_value());
}

}  // namespace
}  // namespace velora::configdocument
