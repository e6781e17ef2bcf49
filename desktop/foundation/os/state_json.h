// Strict decoding of one recovery-state document.
//
// A state document is exactly one JSON value, optionally surrounded by white space.
// Anything after the value is refused, and a decoder refuses keys it does not know, so
// a damaged or foreign file is never half-understood. Portable; no state; any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/runtime/error.h"

namespace velora {

// Fills the caller's target from a parsed value; returns an error for unknown keys or
// values of the wrong kind. nlohmann exceptions thrown inside are turned into errors.
using StateDecoder = std::function<Error(const nlohmann::json& value)>;

// The result of decoding a document.
struct StateDecodeResult {
  Error decode_error;   // the first value is malformed, cut off or refused by the decoder
  bool trailing = false;  // a well-formed first value is followed by more than white space
};

// Decodes the first value of `document[0, limit)` and checks that nothing but white
// space follows it in the whole `document` (which may be longer than `limit`).
StateDecodeResult DecodeStateDocument(std::string_view document, size_t limit,
                                      const StateDecoder& decode);

// Refuses an object that holds a key outside `known` ("json: unknown field \"k\""), or a
// value that is not an object ("json: cannot unmarshal ... into an object").
Error CheckStateKeys(const nlohmann::json& value, std::initializer_list<std::string_view> known);

}  // namespace velora
