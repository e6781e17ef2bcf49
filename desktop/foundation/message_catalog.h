// The built-in message catalogue: every key with its English and Simplified Chinese
// text (message_catalog_table.cc, one entry per key, sorted by key). An empty Chinese
// text means "use the English text" until the translation is added.
#pragma once

#include <span>

namespace velora {

struct CatalogEntry {
  const char* key;
  const char* english;
  const char* chinese;  // "" when no translation is known yet
};

std::span<const CatalogEntry> MessageCatalog();

}  // namespace velora
