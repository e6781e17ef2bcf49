// Feeds arbitrary text to the span parser (the console's flags come from users).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/runtime/go_duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velora::ParseGoDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
