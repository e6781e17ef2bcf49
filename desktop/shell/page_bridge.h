// The page's calls into the program: a table of named methods, each taking the call's
// arguments as a JSON array and answering with one JSON value or an error. The window
// shell hands every call (method name and argument text) to `Call` on a worker thread of
// its own and carries the answer back to the page, where it resolves or rejects the
// call's promise.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/gui_profile.h"
#include "internal/runtime/result.h"

namespace velora {

// The answer of one call: `ok` with `payload` the result's JSON text ("null" for a
// method without a result), or not `ok` with `payload` the error's text.
struct PageCallResult {
  bool ok = false;
  std::string payload;

  friend bool operator==(const PageCallResult&, const PageCallResult&) = default;
};

// A bound method: the arguments (always a JSON array, possibly shorter than the method's
// parameter list: missing arguments read as their type's empty value) to a result.
// A null result is sent to the page as nothing.
using PageMethod = std::function<Result<GUIJson>(const GUIJson& args)>;

// Longest argument text a call may carry; longer calls are refused before parsing.
inline constexpr size_t kPageCallArgumentLimit = 1 << 20;

class PageBridge {
 public:
  // Binds `method` under `name`; a later binding of the same name replaces it.
  void Bind(std::string name, PageMethod method);
  // The bound names, sorted (the page's binding object gets one function per name).
  std::vector<std::string> Methods() const;
  // Runs one call. Unknown methods, argument texts that are not a JSON array and
  // failing methods answer with an error text; a method that throws answers with the
  // exception's text. Safe from any thread once binding is over.
  PageCallResult Call(std::string_view method, std::string_view args_json) const;

 private:
  std::map<std::string, PageMethod, std::less<>> methods_;
};

// One call as the page posts it in a web message: {id, method, args}.
struct PageCallMessage {
  uint64_t id = 0;
  std::string method;
  std::string args;

  friend bool operator==(const PageCallMessage&, const PageCallMessage&) = default;
};

// Reads a web message of the page (JSON text) as a call: `id` a whole number from 1 that
// script holds exactly; a `method` or `args` that is not text reads as empty (the call is
// then answered with an error). Anything else is not the bridge's: none.
std::optional<PageCallMessage> ParsePageCallMessage(std::string_view json);

// Argument readers of bound methods: the argument at `index` of the array, or the
// type's empty value when it is missing or null. A present argument of another type is
// an error naming the argument.
Result<std::string> PageStringArg(const GUIJson& args, size_t index);
Result<bool> PageBoolArg(const GUIJson& args, size_t index);
// An object argument (empty object when missing).
Result<GUIJson> PageObjectArg(const GUIJson& args, size_t index);

}  // namespace velora
