// Resolution of YAML scalars by the YAML 1.1 rules the configuration files were written
// for: yes/no/on/off are booleans, integers may be hexadecimal (0x), octal (0o or a
// leading 0) or binary (0b) and carry underscores, ".inf" and ".nan" are floats.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velora::configdocument {

enum class ScalarStyle { kPlain, kQuoted };

// The JSON value of a scalar with its YAML tag ("?" or "" untagged plain, "!" quoted,
// "tag:yaml.org,2002:str" ...). Nothing when an explicit !!int/!!float/!!bool/!!null
// tag does not fit the text.
std::optional<nlohmann::ordered_json> ResolveScalar(std::string_view text, std::string_view tag);

}  // namespace velora::configdocument
