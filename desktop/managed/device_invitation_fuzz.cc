// Decodes arbitrary connection-file bytes as a device invitation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/managed/device_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = velora::decodeDeviceInvitation(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)decoded;
  return 0;
}
