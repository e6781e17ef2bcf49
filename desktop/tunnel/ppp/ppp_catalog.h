// Message keys of the PPP client with their English and Simplified Chinese texts, for
// the translator's tables. The texts are Go printf formats.
#pragma once

#include <span>
#include <string_view>

namespace velora {

struct PPPCatalogEntry {
  std::string_view key;
  std::string_view english;
  std::string_view chinese;
};

std::span<const PPPCatalogEntry> PPPCatalog();

}  // namespace velora
