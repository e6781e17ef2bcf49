/*
 * Pins what Parse accepts, which error it gives for which bad input, and how a parsed document
 * becomes its flat form. The tests hand Parse inline text or a file read by Fixture, then look at
 * the error, or at the document, its flat settings and the sectioned flag that tells which of the
 * two layouts was recognised. The size and value-count limits are tested on both sides, so a limit
 * that moves by one fails. The dotted-path lookup is tested on its own at the end.
 */
#include "internal/configdocument/configdocument.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/jsontext/json_text.h"

namespace velora::configdocument {
namespace {

// A file that cannot be opened is recorded as a failure but the caller goes on with an empty
// string: gtest's ASSERT macros cannot be used in a function that returns a value.
std::string Fixture(const std::string& name) {
  // Binary mode hands Parse the bytes as stored, without any translation of line endings.
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/internal/configdocument/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigDocumentTest, LimitFixtures) {
  struct {
    const char* file;
    const Error* want;  // nullptr: accepted
  } cases[] = {
      {"depth_32.yaml", nullptr},
      {"depth_33.yaml", &kErrComplexityLimit},
      {"key_256.yaml", nullptr},
      {"key_257.yaml", &kErrInvalidKey},
      {"numeric_key.yaml", &kErrInvalidKey},
      {"duplicate_key.yaml", &kErrInvalidDocument},
      {"values_over_limit.yaml", &kErrComplexityLimit},
  };
  for (const auto& tc : cases) {
    auto parsed = Parse(Fixture(tc.file));
    if (tc.want == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is read only from a
      // parse that did fail.
      EXPECT_TRUE(parsed.ok()) << tc.file << ": " << parsed.error().message();
    } else {
      // ASSERT ends the test on an unexpected success, before the next checks read an error that
      // is not there.
      ASSERT_FALSE(parsed.ok()) << tc.file;
      EXPECT_TRUE(parsed.error().Is(*tc.want)) << tc.file << ": " << parsed.error().message();
      // The message must equal the constant's own too, so detail appended to it would fail here.
      EXPECT_EQ(parsed.error().message(), tc.want->message()) << tc.file;
    }
  }
}

TEST(ConfigDocumentTest, SizeLimit) {
  // Empty input counts as a size error, not as an invalid document.
  EXPECT_TRUE(Parse("").error().Is(kErrSizeLimit));
  std::string body = "a: \"";
  // The opening takes 4 bytes and the closing quote and newline 2, so kMaxDocumentBytes - 6 filler
  // bytes make the text exactly as long as the limit. The size assertion guards this arithmetic.
  std::string exact = body + std::string(kMaxDocumentBytes - body.size() - 2, 'x') + "\"\n";
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  EXPECT_TRUE(Parse(exact).ok());
  std::string over = body + std::string(kMaxDocumentBytes - body.size() - 1, 'x') + "\"\n";
  ASSERT_EQ(over.size(), kMaxDocumentBytes + 1);
  auto parsed = Parse(over);
  ASSERT_FALSE(parsed.ok());
  // The message is spelled out here instead of taken from the constant, so renaming it breaks this
  // test.
  EXPECT_EQ(parsed.error().message(), "configuration_size_limit");
}

TEST(ConfigDocumentTest, ValueCountBoundary) {
  // 1 (top mapping) + 1 (list value) + n elements.
  auto doc = [](size_t elements) {
    // doc(3) gives "a: [1,1,1]", which counts as 1 + 1 + 3 = 5 values.
    std::string s = "a: [";
    for (size_t i = 0; i < elements; ++i) s += i ? ",1" : "1";
    return s + "]\n";
  };
  // With kMaxValues - 2 elements the total is exactly the limit; the next line adds one element
  // and must be refused.
  EXPECT_TRUE(Parse(doc(kMaxValues - 2)).ok());
  EXPECT_TRUE(Parse(doc(kMaxValues - 1)).error().Is(kErrComplexityLimit));
}

TEST(ConfigDocumentTest, ShapeAndKeyErrors) {
  struct {
    // The control-character case splits its literal in two because "c" is a hex digit and would
    // otherwise be read as part of the \x19 escape.
    const char* text;
    const Error* want;
  } cases[] = {
      {"- a\n- b\n", &kErrInvalidDocument},           // not a mapping
      {"{}", &kErrInvalidDocument},                    // empty mapping
      {"# only a comment\n", &kErrInvalidDocument},   // nothing
      {"just text", &kErrInvalidDocument},
      {"a: [1, 2\n", &kErrInvalidDocument},            // broken YAML
      {"a: .nan\n", &kErrInvalidDocument},             // not expressible as JSON
      {"a: !!int abc\n", &kErrInvalidDocument},
      {"true: 1\n", &kErrInvalidKey},
      {"~: 1\n", &kErrInvalidKey},
      {"[a]: 1\n", &kErrInvalidKey},
      {"a: {b: 1, b: 2}\n", &kErrInvalidDocument},     // duplicates nested too
      {"{\"a\": 1, \"a\": 2}", &kErrInvalidDocument},   // JSON duplicates as well
      {"a: \"\xff\"\n", &kErrInvalidDocument},          // not UTF-8
      {"a: b\x19" "c\n", &kErrInvalidDocument},             // control characters
  };
  for (const auto& tc : cases) {
    auto parsed = Parse(tc.text);
    ASSERT_FALSE(parsed.ok()) << tc.text;
    EXPECT_TRUE(parsed.error().Is(*tc.want)) << tc.text << " gave " << parsed.error().message();
  }
  EXPECT_TRUE(Parse("\"123\": 1\n").ok());  // a quoted number is a string key
  // The length is passed because the text holds a NUL: built from the bare literal, the string
  // would end after "a: b" and be a well-formed mapping.
  EXPECT_TRUE(Parse(std::string("a: b\0c\n", 7)).error().Is(kErrInvalidDocument));
  // Found by the fuzzer: control characters once reached the tree as broken UTF-8.
  EXPECT_TRUE(Parse(Fixture("regression_control_characters.bin")).error().Is(kErrInvalidDocument));
}

TEST(ConfigDocumentTest, DeepFlowNestingIsAComplexityFailure) {
  std::string deep(5000, '[');
  // The 5000 brackets are both too deep and never closed, so either error will do, depending on
  // which the parser meets first.
  EXPECT_TRUE(Parse("a: " + deep).error().Is(kErrComplexityLimit) || Parse("a: " + deep).error().Is(kErrInvalidDocument));
  // Closing the brackets leaves the depth as the only thing wrong, so here just one error is
  // right.
  std::string closed = "a: " + std::string(40, '[') + std::string(40, ']') + "\n";
  EXPECT_TRUE(Parse(closed).error().Is(kErrComplexityLimit));
}

TEST(ConfigDocumentTest, AliasesCountWhereTheyAreUsed) {
  std::string deep = "1";
  // Each round wraps the text once more: after two rounds it is {a: {a: 1}}.
  for (int i = 0; i < 30; ++i) deep = "{a: " + deep + "}";  // 31 levels below x
  std::string anchored = "x: &d " + deep + "\n";
  EXPECT_TRUE(Parse(anchored).ok());
  // y stands at the same level as x, so the alias reaches no deeper than the anchored value did.
  // Depth is judged from the place of the alias, as the next case shows.
  EXPECT_TRUE(Parse(anchored + "y: *d\n").ok());
  // The same subtree used two levels further down is 33 levels deep.
  EXPECT_TRUE(Parse(anchored + "y: {b: {c: *d}}\n").error().Is(kErrComplexityLimit));
}

TEST(ConfigDocumentTest, JsonEscapesYamlRefusesAreRewritten) {
  auto parsed = Parse(Fixture("escaped_json.conf"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->sectioned);
  EXPECT_EQ(parsed->flat["username"], "\u00e9l\u00e8ve \U0001F600");
  // The expected value has three characters: a, one backslash and b.
  EXPECT_EQ(parsed->flat["password"], "a\\b");
}

TEST(ConfigDocumentTest, FlatDocumentIsUsedAsItIs) {
  auto parsed = Parse(Fixture("flat.yaml"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_FALSE(parsed->sectioned);
  EXPECT_EQ(parsed->flat, parsed->document);
  // A zero mtu survives in a flat document, while flattening a sectioned one drops it.
  EXPECT_EQ(parsed->flat["mtu"], 0);
  EXPECT_EQ(parsed->flat["enable_ipv6"], true);
  EXPECT_EQ(parsed->flat["protect_local_network"], false);
  EXPECT_EQ(parsed->flat["password"], "p@ss: word");
  EXPECT_EQ(parsed->flat["dns_proxy"]["cache_size"], 256);
}

// Follows one fixture through flattening: section values move to top-level names and unknown
// sections disappear. A key left out and a key set to 0 or false are different outcomes, so
// absence is checked with contains.
TEST(ConfigDocumentTest, SectionedDocumentIsFlattened) {
  auto parsed = Parse(Fixture("sectioned.yaml"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->sectioned);
  const Document& f = parsed->flat;
  EXPECT_EQ(f["device_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f["server_host"], "vpn.example.test");
  EXPECT_EQ(f["server_port"], 8443);
  EXPECT_EQ(f["username"], "alice");
  EXPECT_EQ(f["password"], "secret");
  EXPECT_FALSE(f.contains("mtu"));  // 0 is skipped
  EXPECT_EQ(f["enable_ipv6"], true);
  EXPECT_EQ(f["physical_interface"], "AUTO");
  EXPECT_EQ(f["dns"], jsontext::ParseOrdered(R"(["1.1.1.1","9.9.9.9"])"));
  EXPECT_EQ(f["override_server_dns"], true);
  EXPECT_EQ(f["manage_ipv6"], false);  // forced
  EXPECT_EQ(f["protect_management_ssh"], false);
  EXPECT_EQ(f["protect_local_network"], false);
  EXPECT_EQ(f["route_metric"], 0);  // 0 is kept for the metric
  EXPECT_FALSE(f.contains("exclude_routes"));
  EXPECT_FALSE(f.contains("exclude_routes_url"));
  EXPECT_EQ(f["log_level"], "debug");
  EXPECT_EQ(f["log_file"], "/var/log/velora.log");
  EXPECT_EQ(f["language"], "zh_CN");
  EXPECT_EQ(f["daemon"], true);
  EXPECT_FALSE(f.contains("max_reconnect_tries"));
  EXPECT_EQ(f["reconnect_delay"], 7);
  EXPECT_EQ(f["enable_route_monitor"], false);
  EXPECT_FALSE(f.contains("route_monitor_interval"));  // negative skipped
  EXPECT_EQ(f["route_recovery_cooldown"], 9);
  EXPECT_EQ(f["stats_interval"], 60);
  EXPECT_EQ(f["verify_cert"], false);
  EXPECT_EQ(f["set_default_route"], false);  // gateway.enabled without add_default_route
  EXPECT_FALSE(f.contains("unknown_section"));
  EXPECT_EQ(f["gateway"]["mode"], "routed");
  // dns_proxy cleaned and paired.
  const Document& d = f["dns_proxy"];
  EXPECT_FALSE(d.contains("listen"));
  EXPECT_TRUE(d.contains("default_group"));
  EXPECT_FALSE(d.contains("cache_size"));
  EXPECT_FALSE(d.contains("policies"));
  // The fixture's local_upstreams list is empty, so flattening fills it from cn_upstreams.
  EXPECT_EQ(d["local_upstreams"], d["cn_upstreams"]);
  EXPECT_EQ(d["cn_upstreams"][0]["addr"], "114.114.114.114:53");
  // The list is still empty in the parsed document: filling the pair changes the flat result and
  // leaves the document as it was read.
  EXPECT_EQ(at(parsed->document, "dns_proxy.local_upstreams")->size(), 0u);
}

TEST(ConfigDocumentTest, FlattenRules) {
  // The rules differ by setting: port 0 is dropped but -1 kept, while mtu -1 is dropped but 1.5
  // kept. The quoted 'true' is a string, so it does not count as enabled. Of the remote and global
  // upstreams, a missing or empty list is copied from the other.
  struct {
    const char* doc;
    const char* key;
    const char* want;  // JSON text, or "absent"
  } cases[] = {
      {"{server: {port: 0}}", "server_port", "absent"},
      {"{network: {mtu: -1}}", "mtu", "absent"},
      {"{server: {port: -1}}", "server_port", "-1"},
      {"{network: {mtu: 1.5}}", "mtu", "1.5"},
      {"{auth: {username: ''}}", "username", "absent"},
      {"{network: {routing: {add_default_route: true}}, gateway: {enabled: true}}", "set_default_route", "true"},
      {"{network: {}, route_sync: {enabled: true}}", "set_default_route", "false"},
      {"{network: {}, lan_pair_visitor: {enabled: 'true'}}", "set_default_route", "absent"},
      {"{language: {locale: ja}}", "language", "\"ja\""},
      {"{language: ja, server: {}}", "language", "\"en\""},
      {"{logging: {level: null}}", "log_level", "absent"},
      {"{security: {verify_certificate: {a: 1}}}", "verify_cert", "{\"a\":1}"},
      {"{network: {}, dns_proxy: {remote_upstreams: [{addr: x}], global_upstreams: []}}", "dns_proxy",
       R"({"remote_upstreams":[{"addr":"x"}],"global_upstreams":[{"addr":"x"}]})"},
      {"{network: {}, dns_proxy: {global_upstreams: [{addr: y}], timeout_ms: -3, enable_log: false}}", "dns_proxy",
       R"({"global_upstreams":[{"addr":"y"}],"enable_log":false,"remote_upstreams":[{"addr":"y"}]})"},
  };
  for (const auto& tc : cases) {
    auto parsed = Parse(tc.doc);
    ASSERT_TRUE(parsed.ok()) << tc.doc << ": " << parsed.error().message();
    // A document taken as flat would be used unchanged, and the rule under test would never run.
    EXPECT_TRUE(parsed->sectioned) << tc.doc;
    // Both operands would be const char* without the std::string, and == would compare pointers.
    if (std::string(tc.want) == "absent") {
      EXPECT_FALSE(parsed->flat.contains(tc.key)) << tc.doc;
    } else {
      ASSERT_TRUE(parsed->flat.contains(tc.key)) << tc.doc;
      // Parsing the expected text compares values, so spacing in the table does not matter.
      EXPECT_EQ(parsed->flat[tc.key], jsontext::ParseOrdered(tc.want)) << tc.doc << " gave " << parsed->flat[tc.key].dump();
    }
  }
}

TEST(ConfigDocumentTest, AtWalksMappingsOnly) {
  Document doc = jsontext::ParseOrdered(R"({"a": {"b": {"c": 1}, "l": [1]}})");
  EXPECT_EQ(*at(doc, "a.b.c"), 1);
  // A missing key, an index into a list and a step into a number all give nullptr, so a caller
  // cannot tell these cases apart.
  EXPECT_EQ(at(doc, "a.x"), nullptr);
  EXPECT_EQ(at(doc, "a.l.0"), nullptr);
  EXPECT_EQ(at(doc, "a.b.c.d"), nullptr);
}

}  // namespace
}  // namespace velora::configdocument
