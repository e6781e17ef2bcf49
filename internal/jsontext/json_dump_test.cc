#include "internal/jsontext/json_dump.h"

#include <gtest/gtest.h>

namespace velora::jsontext {
namespace {

// Text from outside that is no UTF-8 never throws: each bad byte becomes U+FFFD, in both
// key orders and both output forms; good text is written as nlohmann writes it.
TEST(JsonDumpTest, TextThatIsNoUtf8IsReplacedNeverThrown) {
  struct Case {
    const char* name;
    std::string text;
    int indent;
    bool ascii;
    std::string want;
  } cases[] = {
      {"status line", "403 Forbidden \xff\xfe", -1, false, "{\"m\":\"403 Forbidden \xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"ASCII escapes", "a\xff", -1, true, "{\"m\":\"a\\ufffd\"}"},
      {"truncated sequence", "caf\xc3", -1, false, "{\"m\":\"caf\xef\xbf\xbd\"}"},
      {"good UTF-8 kept", "caf\xc3\xa9", -1, false, "{\"m\":\"caf\xc3\xa9\"}"},
      {"indented", "x", 2, false, "{\n  \"m\": \"x\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dump(nlohmann::json{{"m", c.text}}, c.indent, c.ascii), c.want) << c.name;
    EXPECT_EQ(Dump(nlohmann::ordered_json{{"m", c.text}}, c.indent, c.ascii), c.want) << c.name;
  }
  EXPECT_THROW((void)nlohmann::json("\xff").dump(), nlohmann::json::type_error) << "the plain dump throws";
}

}  // namespace
}  // namespace velora::jsontext
