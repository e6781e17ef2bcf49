// JSON text to values, in one place.
//
// nlohmann's parser is a large template compiled again in every file that calls
// json::parse; the program's parsing goes through these functions instead, so it is
// compiled once. They behave exactly as json::parse on the same text: with
// allow_exceptions a malformed text throws nlohmann::json::parse_error, without it the
// result is a discarded value.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velora::jsontext {

nlohmann::json Parse(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr,
                     bool allow_exceptions = true, bool ignore_comments = false);

// The same, keeping the order of object keys as written.
nlohmann::ordered_json ParseOrdered(std::string_view text, bool allow_exceptions = true);

}  // namespace velora::jsontext
