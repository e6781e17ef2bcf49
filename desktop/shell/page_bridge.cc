/*
 * Turns a message posted by the page into an answer: ParsePageCallMessage reads the id, method
 * name and argument text, then Call looks the name up, parses the text into an array and runs the
 * bound method. Methods read that array through the Page*Arg functions, whose type errors travel
 * back as the call's error text. Call reads the table without a lock, so Bind must be finished
 * before other threads make calls.
 */
#include "desktop/shell/page_bridge.h"

#include <nlohmann/json.hpp>
#include <exception>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {

void PageBridge::Bind(std::string name, PageMethod method) { methods_[std::move(name)] = std::move(method); }

std::vector<std::string> PageBridge::Methods() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

PageCallResult PageBridge::Call(std::string_view method, std::string_view args_json) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return {false, Sprintf("unknown method %q", std::string(method))};
  // Checked before parsing, so an oversized text costs no parse; exactly 1048576 bytes still pass.
  if (args_json.size() > kPageCallArgumentLimit) {
    return {false, Sprintf("%s: arguments longer than %d bytes", std::string(method), kPageCallArgumentLimit)};
  }
  // Empty text means no arguments; text that fails to parse comes back discarded and is refused
  // below.
  GUIJson args = args_json.empty() ? GUIJson::array() : jsontext::ParseOrdered(args_json, false);
  if (args.is_discarded() || !args.is_array()) {
    return {false, Sprintf("%s: arguments are not a JSON array", std::string(method))};
  }
  try {
    Result<GUIJson> result = it->second(args);
    if (!result.ok()) return {false, result.error().message()};
    return {true, jsontext::Dump(*result)};
  } catch (const std::exception& e) {
    return {false, Sprintf("%s: %s", std::string(method), e.what())};
  }
}

namespace {

// Folds a missing argument and a null one into nullptr. The pointer refers into `args`, so it must
// not outlive it.
const GUIJson* pageArg(const GUIJson& args, size_t index) {
  if (index >= args.size() || args[index].is_null()) return nullptr;
  return &args[index];
}

// `index` counts from 0 but the text counts from 1: index 0 reads "argument 1".
Error pageArgTypeError(size_t index, const char* want) {
  return Error::New(Sprintf("argument %d is not a %s", index + 1, want));
}

}  // namespace

Result<std::string> PageStringArg(const GUIJson& args, size_t index) {
  const GUIJson* arg = pageArg(args, index);
  if (!arg) return std::string();
  if (!arg->is_string()) return pageArgTypeError(index, "string");
  return arg->get<std::string>();
}

Result<bool> PageBoolArg(const GUIJson& args, size_t index) {
  const GUIJson* arg = pageArg(args, index);
  if (!arg) return false;
  if (!arg->is_boolean()) return pageArgTypeError(index, "boolean");
  return arg->get<bool>();
}

Result<GUIJson> PageObjectArg(const GUIJson& args, size_t index) {
  const GUIJson* arg = pageArg(args, index);
  if (!arg) return GUIJson::object();
  if (!arg->is_object()) return pageArgTypeError(index, "object");
  return *arg;
}

std::optional<PageCallMessage> ParsePageCallMessage(std::string_view json) {
  constexpr uint64_t kLargestExactScriptInteger = (uint64_t{1} << 53) - 1;
  const nlohmann::json message = nlohmann::json::parse(json, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return std::nullopt;
  PageCallMessage call;
  // Must come before the integer test, which is also true for unsigned values; parsed integers
  // without a minus sign land here.
  if (id->is_number_unsigned()) {
    call.id = id->get<uint64_t>();
  } else if (id->is_number_integer()) {
    if (id->get<int64_t>() < 1) return std::nullopt;
    call.id = static_cast<uint64_t>(id->get<int64_t>());
  } else {
    // Script sends 3 as 3 but may send 3.0; a fraction or a huge value is no call number.
    const double number = id->get<double>();
    // The range test comes first because casting a double outside uint64_t's range is undefined.
    // 1e300 stops there; 1.5 passes it but casts to 1 and differs.
    if (!(number >= 1 && number <= static_cast<double>(kLargestExactScriptInteger)) ||
        number != static_cast<double>(static_cast<uint64_t>(number))) {
      return std::nullopt;
    }
    call.id = static_cast<uint64_t>(number);
  }
  // Bounds the unsigned branch, which has no check of its own: 0 and 9007199254740992 end here.
  if (call.id < 1 || call.id > kLargestExactScriptInteger) return std::nullopt;
  const auto text = [&](const char* name) {
    const auto field = message.find(name);
    return field != message.end() && field->is_string() ? field->get<std::string>() : std::string();
  };
  call.method = text("method");
  call.args = text("args");
  return call;
}

}  // namespace velora
