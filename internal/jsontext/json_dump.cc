/*
 * The two overloads differ only in whether object keys keep their insertion order; the explicit
 * `replace` handler overrides nlohmann's strict default.
 */
#include "internal/jsontext/json_dump.h"

namespace velora::jsontext {

std::string Dump(const nlohmann::json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
}

std::string Dump(const nlohmann::ordered_json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velora::jsontext
