#include "desktop/foundation/os/state_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the offset just past the first JSON value of `text` judged by its structure
// alone (brackets, strings and bare tokens); the parser checks the value itself. A value
// that never closes ends at text.size().
size_t EndOfFirstValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return i;
  char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A bare token (number, true, false, null) ends at a delimiter.
    while (i < text.size() && !IsJsonSpace(text[i]) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) ++i;
    return i == 0 ? 1 : i;
  }
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i + 1;  // stray closer: let the parser report it
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

}  // namespace

StateDecodeResult DecodeStateDocument(std::string_view document, size_t limit,
                                      const StateDecoder& decode) {
  StateDecodeResult result;
  std::string_view window = document.substr(0, std::min(limit, document.size()));
  size_t end = EndOfFirstValue(window);
  nlohmann::json value;
  try {
    value = jsontext::Parse(window.substr(0, end));
  } catch (const nlohmann::json::exception& e) {
    result.decode_error = Error::New(e.what());
    return result;
  }
  try {
    result.decode_error = decode(value);
  } catch (const nlohmann::json::exception& e) {
    result.decode_error = Error::New(e.what());
  }
  if (result.decode_error) return result;
  for (size_t i = end; i < document.size(); ++i) {
    if (!IsJsonSpace(document[i])) {
      result.trailing = true;
      break;
    }
  }
  return result;
}

Error CheckStateKeys(const nlohmann::json& value, std::initializer_list<std::string_view> known) {
  if (!value.is_object()) {
    return Errorf("json: cannot unmarshal %s into an object", std::string(value.type_name()));
  }
  for (const auto& [key, unused] : value.items()) {
    if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) {
      return Errorf("json: unknown field %q", key);
    }
  }
  return Error();
}

}  // namespace velora
