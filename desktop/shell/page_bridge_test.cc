/*
 * Checks the call table, the argument readers and the message reader, mostly through tables of
 * input and expected answer. The call tests share the bridge made by echoBridge, whose methods
 * cover a returned value, a null result, an error, an exception and a typed argument. Error texts
 * are compared in full, so rewording one in the bridge means changing its row here too.
 */
#include "desktop/shell/page_bridge.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

// Binds one method for each way a call can end. The names are bound out of alphabetical order,
// which lets the sorting test below show that order comes from the table.
PageBridge echoBridge() {
  PageBridge bridge;
  bridge.Bind("Echo", [](const GUIJson& args) -> Result<GUIJson> { return args; });
  bridge.Bind("Fail", [](const GUIJson&) -> Result<GUIJson> { return Error::New("profile not found"); });
  // A default-constructed JSON value is null, which Call dumps as the text "null".
  bridge.Bind("Nothing", [](const GUIJson&) -> Result<GUIJson> { return GUIJson(); });
  bridge.Bind("Throw", [](const GUIJson&) -> Result<GUIJson> { throw std::runtime_error("boom"); });
  bridge.Bind("Name", [](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> name = PageStringArg(args, 0);
    // Passes the reader's error on unchanged, so "[7]" answers "argument 1 is not a string"
    // without the method's name in front.
    if (!name.ok()) return name.error();
    return GUIJson(*name);
  });
  return bridge;
}

TEST(PageBridgeTest, CallsAnswerWithJsonOrErrorText) {
  const PageBridge bridge = echoBridge();
  struct Case {
    const char* method;
    std::string args;
    PageCallResult want;
  };
  // The last row is a valid array of 1048578 bytes, the limit in spaces plus two brackets, so the
  // size check alone can refuse it.
  const Case cases[] = {
      {"Echo", R"([1,"a",{"k":true}])", {true, R"([1,"a",{"k":true}])"}},
      {"Echo", "", {true, "[]"}},
      {"Nothing", "[]", {true, "null"}},
      {"Fail", "[]", {false, "profile not found"}},
      {"Missing", "[]", {false, "unknown method \"Missing\""}},
      {"Echo", "[1,", {false, "Echo: arguments are not a JSON array"}},
      {"Echo", R"({"a":1})", {false, "Echo: arguments are not a JSON array"}},
      {"Throw", "[]", {false, "Throw: boom"}},
      {"Name", R"(["x"])", {true, R"("x")"}},
      {"Name", "[]", {true, R"("")"}},
      {"Name", "[null]", {true, R"("")"}},
      {"Name", "[7]", {false, "argument 1 is not a string"}},
      {"Echo", "[" + std::string(kPageCallArgumentLimit, ' ') + "]",
       {false, "Echo: arguments longer than 1048576 bytes"}},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failing oversized row does not print a megabyte of spaces.
    EXPECT_EQ(bridge.Call(c.method, c.args), c.want) << c.method << " " << c.args.substr(0, 40);
  }
}

TEST(PageBridgeTest, MethodsAreSortedNames) {
  EXPECT_EQ(echoBridge().Methods(), (std::vector<std::string>{"Echo", "Fail", "Name", "Nothing", "Throw"}));
}

TEST(PageBridgeTest, ArgumentReadersTable) {
  // Four elements, so index 9 below stands for a missing argument and must give the type's empty
  // value, not an error.
  const GUIJson args = jsontext::ParseOrdered(R"([true, "s", {"a":1}, 3])");
  EXPECT_TRUE(*PageBoolArg(args, 0));
  EXPECT_FALSE(*PageBoolArg(args, 9));
  EXPECT_EQ(PageBoolArg(args, 1).error().message(), "argument 2 is not a boolean");
  EXPECT_EQ((*PageObjectArg(args, 2))["a"], 1);
  EXPECT_TRUE(PageObjectArg(args, 9)->empty());
  EXPECT_EQ(PageObjectArg(args, 3).error().message(), "argument 4 is not a object");
}

TEST(PageBridgeTest, PageCallMessagesTable) {
  struct Case {
    const char* json;
    std::optional<PageCallMessage> want;
  };
  // 7.0 takes the floating-point branch and still gives 7. 9007199254740991 is the largest id
  // accepted, and the row with one more marks the other side of that bound.
  const Case cases[] = {
      {R"({"id":7,"method":"Echo","args":"[1]"})", PageCallMessage{7, "Echo", "[1]"}},
      {R"({"id":7.0,"method":"Echo"})", PageCallMessage{7, "Echo", ""}},
      {R"({"id":9007199254740991,"method":"Echo","args":"[]"})", PageCallMessage{9007199254740991u, "Echo", "[]"}},
      // A method or arguments of another type read as empty: the call is answered with
      // an error, never thrown out of the message handler.
      {R"({"id":1,"method":42,"args":"[]"})", PageCallMessage{1, "", "[]"}},
      {R"({"id":1,"method":{"x":1},"args":[1]})", PageCallMessage{1, "", ""}},
      {R"({"id":1,"method":null})", PageCallMessage{1, "", ""}},
      // No call number: not the bridge's.
      {R"({"method":"Echo"})", std::nullopt},
      {R"({"id":0,"method":"Echo"})", std::nullopt},
      {R"({"id":-3,"method":"Echo"})", std::nullopt},
      {R"({"id":1.5,"method":"Echo"})", std::nullopt},
      {R"({"id":9007199254740992,"method":"Echo"})", std::nullopt},
      {R"({"id":1e300,"method":"Echo"})", std::nullopt},
      {R"({"id":"1","method":"Echo"})", std::nullopt},
      {R"([1,"Echo"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ParsePageCallMessage(c.json), c.want);
  }
}

}  // namespace
}  // namespace velora
