// Whole numbers read from parsed JSON without nlohmann's unchecked conversions: its get
// turns 1e31 into an int64 by a float cast (undefined behaviour) and 1.5 into 1.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace velora::jsontext {

// The value as an int64 when it is a whole number in range; nullopt for a float, an
// unsigned number above the int64 range or any other type.
template <class Json>
std::optional<int64_t> Int64(const Json& j) {
  if (j.is_number_unsigned()) {
    const uint64_t v = j.template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.template get<int64_t>();
  return std::nullopt;
}

}  // namespace velora::jsontext
