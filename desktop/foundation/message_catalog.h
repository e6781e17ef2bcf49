// The built-in message catalogue: every key with its English and Simplified Chinese
// text (message_catalog_table.cc, one entry per key, sorted by key). Every key has both
// texts; the other languages look the English text up in their embedded tables.
#pragma once

#include <span>

namespace velora {

struct CatalogEntry {
  const char* key;
  const char* english;
  const char* chinese;
};

std::span<const CatalogEntry> MessageCatalog();

}  // namespace velora
