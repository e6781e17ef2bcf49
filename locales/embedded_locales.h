// The translation tables built into the programs: one JSON object per language
// ("zh-Hant", "ja", "ru", "ar", "pt") mapping an English text to its translation.
// The bytes are generated at build time from locales/<code>.json.
#pragma once

#include <cstddef>
#include <span>

namespace velora {

struct EmbeddedLocale {
  const char* code;           // language code, e.g. "ja"
  const char* path;           // "locales/ja.json"
  const unsigned char* data;  // the file's bytes
  size_t size;
};

std::span<const EmbeddedLocale> EmbeddedLocaleFiles();

}  // namespace velora
