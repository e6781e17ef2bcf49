// Reads arbitrary bytes as a stored profile and as a profile from the page, and writes
// back what was read.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/gui/gui_profile.h"
#include "internal/jsontext/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::GUIJson doc = velora::jsontext::ParseOrdered(
      std::string_view(reinterpret_cast<const char*>(data), size), /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  if (auto disk = velora::fromDiskGUIProfile(doc); disk.ok()) (void)velora::toDiskGUIProfile(*disk).dump();
  if (auto page = velora::GUIProfileFromJSON(doc); page.ok()) {
    (void)velora::GUIProfileToJSON(*page).dump(-1, ' ', false, velora::GUIJson::error_handler_t::replace);
    (void)velora::guiCredentialKey(*page);
  }
  return 0;
}
