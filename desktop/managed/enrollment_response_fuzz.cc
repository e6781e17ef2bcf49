// Decodes arbitrary bytes as the control service's enrollment answer and checks it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/managed/enrollment_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = velora::DecodeEnrollmentResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded.ok()) {
    (void)velora::ValidateEnrollment(*decoded, decoded->device.AccountID, decoded->device.Name,
                                     decoded->device.ClientVersion, true);
  }
  return 0;
}
