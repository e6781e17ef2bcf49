// The JSON form of Config: the keys of the file format in field order, the keys marked
// "omitted when empty" left out while their field is zero, and the reading rules of the
// loader (keys matched exactly, else without regard to letter case; unknown keys
// ignored; a value of the wrong kind fails; null leaves a scalar alone and empties a
// list; the dns_proxy section's legacy-key step).
//
// Pure functions; callers own the records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "desktop/foundation/config.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

using JsonDocument = nlohmann::ordered_json;

// Reads a JSON object onto `config` (normally the defaults). On failure `config` may be
// partly changed; callers discard it.
Error DecodeConfigJSON(const JsonDocument& doc, Config& config);
// Parses `bytes` as one JSON value and decodes it onto `config`.
Error UnmarshalConfigJSON(std::string_view bytes, Config& config);

// The dns_proxy section's own decoding: the legacy-key step, then the ordinary rules
// onto a copy; the section is unchanged on failure.
Error DecodeDnsProxyConfigJSON(const JsonDocument& doc, DnsProxyConfig& section);

JsonDocument EncodeConfigJSON(const Config& config);
// The saved file: two-space indentation, <, > and & escaped as \u003c, \u003e, \u0026,
// followed by a line break.
std::string MarshalConfigFile(const Config& config);
// Serialised JSON text with <, >, &, U+2028 and U+2029 escaped as the reference writer
// escapes them (they only occur inside strings).
std::string EscapeJSONDocumentText(std::string_view text);

}  // namespace velora
