// JSON text of values that may hold outside text (a server's reply, a file, what a user
// typed), in one place.
//
// nlohmann's plain dump() throws on a string that is not UTF-8; these never throw: each
// invalid byte becomes U+FFFD. Every encoding of such values goes through them, so a
// rogue byte costs one replaced character, never the program. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velora::jsontext {

// `indent` and `ensure_ascii` as in nlohmann's dump(): -1 is compact, ensure_ascii
// escapes every non-ASCII character.
std::string Dump(const nlohmann::json& value, int indent = -1, bool ensure_ascii = false);
std::string Dump(const nlohmann::ordered_json& value, int indent = -1, bool ensure_ascii = false);

}  // namespace velora::jsontext
