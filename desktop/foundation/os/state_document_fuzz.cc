// Feeds arbitrary bytes to the strict state-document decoder.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/foundation/os/state_json.h"

// Whether a document decodes does not matter here; the result is dropped and the run just has to
// end normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  velora::StateDecoder decode = [](const nlohmann::json& v) {
    return velora::CheckStateKeys(v, {"version", "boot_id", "entries", "required"});
  };
  // Inputs over 8 bytes pass a number 8 below their length, so 20 bytes give 12.
  velora::DecodeStateDocument(document, size > 8 ? size - 8 : size, decode);
  return 0;
}
