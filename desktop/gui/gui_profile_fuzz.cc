// Reads arbitrary bytes as a stored profile and as a profile from the page, and writes
// back what was read.
#include <cstddef>
#include <cstdint>

#include "desktop/gui/gui_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::GUIJson doc = velora::GUIJson::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  if (auto disk = velora::fromDiskGUIProfile(doc); disk.ok()) (void)velora::toDiskGUIProfile(*disk).dump();
  if (auto page = velora::GUIProfileFromJSON(doc); page.ok()) {
    (void)velora::GUIProfileToJSON(*page).dump(-1, ' ', false, velora::GUIJson::error_handler_t::replace);
    (void)velora::guiCredentialKey(*page);
  }
  return 0;
}
