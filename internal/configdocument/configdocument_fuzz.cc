// Fuzzes the configuration document reader (YAML, JSON and the sectioned layout) with
// arbitrary bytes: it must return a document or one of its errors, never crash, and a
// parsed document must always respect the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/configdocument/configdocument.h"

namespace {

using velora::configdocument::Document;

size_t Depth(const Document& v) {
  size_t deepest = 0;
  if (v.is_structured()) {
    for (const Document& child : v) deepest = std::max(deepest, 1 + Depth(child));
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = velora::configdocument::Parse(bytes);
  if (!parsed.ok()) return 0;
  if (!parsed->document.is_object() || parsed->document.empty()) std::abort();
  if (Depth(parsed->document) > velora::configdocument::kMaxDepth) std::abort();
  (void)parsed->flat.dump();
  return 0;
}
