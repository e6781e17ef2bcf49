/*
 * Instantiates nlohmann's parser for both object types; ParseOrdered passes a null callback, so
 * nothing is filtered, and leaves comments a syntax error.
 */
#include "internal/jsontext/json_text.h"

namespace velora::jsontext {

nlohmann::json Parse(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                     bool allow_exceptions, bool ignore_comments) {
  return nlohmann::json::parse(text, callback, allow_exceptions, ignore_comments);
}

nlohmann::ordered_json ParseOrdered(std::string_view text, bool allow_exceptions) {
  return nlohmann::ordered_json::parse(text, nullptr, allow_exceptions);
}

}  // namespace velora::jsontext
