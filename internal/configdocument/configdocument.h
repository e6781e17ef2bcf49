// Configuration documents: YAML (YAML 1.1 scalars) or JSON bytes turned into a
// string-keyed JSON tree, within fixed limits, and the older sectioned layout
// (server:, auth:, network:, ...) flattened into the flat keys.
//
// Knows nothing of the configuration record; the loader reads the flat tree. Pure
// functions, safe on any thread. The bytes are outside input: every limit holds before
// the tree is used, and nothing but the error identities below is reported.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::configdocument {

using Document = nlohmann::ordered_json;

inline constexpr size_t kMaxDocumentBytes = 2 * 1024 * 1024;
inline constexpr int kMaxDepth = 32;            // levels below the top-level mapping
inline constexpr size_t kMaxValues = 100000;    // the top mapping, mapping values, list elements
inline constexpr size_t kMaxKeyBytes = 256;

// Empty or over kMaxDocumentBytes.
inline const Error kErrSizeLimit = Error::New("configuration_size_limit");
// Deeper than kMaxDepth or more than kMaxValues values.
inline const Error kErrComplexityLimit = Error::New("configuration_complexity_limit");
// A mapping key that is not a string or is longer than kMaxKeyBytes.
inline const Error kErrInvalidKey = Error::New("invalid_configuration_key");
// Not YAML or JSON, duplicate keys, not a non-empty mapping, or not expressible as JSON.
inline const Error kErrInvalidDocument = Error::New("invalid_configuration_document");

struct ParsedDocument {
  Document document;       // the document as read (string keys)
  Document flat;           // flattened when sectioned, else the document itself
  bool sectioned = false;
};

// Reads the bytes strictly as YAML; a JSON document that YAML refuses only because of
// its string escapes is re-encoded and read again. Returns one of the errors above.
Result<ParsedDocument> Parse(std::string_view bytes);

// The value at a dotted path ("network.routing.route_metric"), or nullptr when a step
// is missing or not a mapping.
const Document* at(const Document& doc, std::string_view dotted_path);

// The flat mapping of a sectioned document.
Document flatten(const Document& doc);

}  // namespace velora::configdocument
