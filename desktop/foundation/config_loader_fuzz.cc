// Fuzzes the configuration loader with arbitrary file bytes, through both readers (the
// YAML document path and the plain JSON path): a load either fails cleanly or yields a
// configuration whose saved form loads back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop/foundation/config_file.h"
#include "desktop/foundation/config_json.h"

namespace {

void CheckRoundTrip(const velora::Config& config) {
  std::string saved = velora::MarshalConfigFile(config);
  velora::Config back = velora::DefaultConfig();
  if (!velora::UnmarshalConfigJSON(saved, back).ok()) std::abort();
  if (velora::EncodeConfigJSON(back) != velora::EncodeConfigJSON(config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto from_yaml = velora::loadYAMLConfig(bytes);
  if (from_yaml.ok()) CheckRoundTrip(*from_yaml);
  velora::Config from_json = velora::DefaultConfig();
  if (velora::UnmarshalConfigJSON(bytes, from_json).ok()) CheckRoundTrip(from_json);
  return 0;
}
