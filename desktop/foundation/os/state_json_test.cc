/*
 * Runs state documents through DecodeStateDocument with a small decoder and compares the outcome
 * with a table. A row expects either a decode error or trailing data, not both, because the search
 * for trailing text starts only after the decoder has succeeded. A second test covers top-level
 * values that are not objects, where finding the end of the value is the delicate part.
 */
#include "desktop/foundation/os/state_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velora {
namespace {

struct Marker {
  bool required = false;
};

// The decoder keeps the raw pointer, so `out` must outlive it.
StateDecoder MarkerDecoder(Marker* out) {
  return [out](const nlohmann::json& v) -> Error {
    // Unknown keys come back as an Error; a missing or non-boolean "required" throws below, and
    // DecodeStateDocument turns the exception into decode_error.
    if (Error err = CheckStateKeys(v, {"required"})) return err;
    out->required = v.at("required").get<bool>();
    return Error();
  };
}

TEST(StateDocument, AcceptsOneValueAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string document;
    size_t limit;
    bool decode_error;
    bool trailing;
    const char* error_part;
  };
  // The plain object is 17 characters long: a limit of 10 cuts it inside its key, while 18 keeps
  // it whole and the trailing scan still reaches the x at offset 20.
  const Case cases[] = {
      {"compact", R"({"required":true})", 1024, false, false, ""},
      {"white space around", " \n{\"required\" : true}\r\n\t ", 1024, false, false, ""},
      {"second value", R"({"required":true}{"required":true})", 1024, false, true, ""},
      {"stray text", R"({"required":true} x)", 1024, false, true, ""},
      {"brace inside string", R"({"required":true,"x":"}"})", 1024, true, false, "unknown field \"x\""},
      {"unknown key", R"({"required":true,"extra":1})", 1024, true, false, "json: unknown field \"extra\""},
      {"wrong kind", R"({"required":"yes"})", 1024, true, false, "type must be boolean"},
      {"not an object", R"([true])", 1024, true, false, "cannot unmarshal array into an object"},
      {"cut off", R"({"required":tr)", 1024, true, false, "parse error"},
      {"empty", "", 1024, true, false, "parse error"},
      {"only space", "   ", 1024, true, false, "parse error"},
      {"value cut by the limit", R"({"required":true})", 10, true, false, "parse error"},
      {"space beyond the limit", std::string(R"({"required":true})") + "    ", 18, false, false, ""},
      {"text beyond the limit", std::string(R"({"required":true})") + "   x", 18, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marker m;
    StateDecodeResult r = DecodeStateDocument(c.document, c.limit, MarkerDecoder(&m));
    EXPECT_EQ(c.decode_error, !r.decode_error.ok()) << r.decode_error.message();
    EXPECT_EQ(c.trailing, r.trailing);
    EXPECT_NE(r.decode_error.message().find(c.error_part), std::string::npos) << r.decode_error.message();
    if (!c.decode_error) {
      EXPECT_TRUE(m.required);
    }
  }
}

TEST(StateDocument, TopLevelScalarsEndAtTheirDelimiter) {
  StateDecoder any = [](const nlohmann::json&) { return Error(); };
  EXPECT_FALSE(DecodeStateDocument("12 ", 100, any).trailing);
  EXPECT_TRUE(DecodeStateDocument("12 13", 100, any).trailing);
  // The escaped quote does not end the string, so the first value is "a\"b" and the second string
  // is trailing.
  EXPECT_TRUE(DecodeStateDocument("\"a\\\"b\"\"c\"", 100, any).trailing);
  EXPECT_FALSE(DecodeStateDocument("\"a\\\"b\"", 100, any).decode_error);
  // The token runs to the end as 12x and fails to parse, rather than being read as 12 with
  // trailing text.
  EXPECT_TRUE(DecodeStateDocument("12x", 100, any).decode_error);
  // A lone closer still yields one character, so the parser has something to reject.
  EXPECT_TRUE(DecodeStateDocument("}", 100, any).decode_error);
}

}  // namespace
}  // namespace velora
