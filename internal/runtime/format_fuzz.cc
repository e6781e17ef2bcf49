// Feeds arbitrary format strings (catalogue texts come from files) to the formatter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/runtime/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velora::Sprintf(text, "arg", 42, -7, 3.5, true, velora::Error::New("cause"));
  velora::Sprintf(text);
  velora::GoQuote(text);
  return 0;
}
