#include "desktop/foundation/translator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include "internal/jsontext/json_text.h"
#include "internal/runtime/shared_mutex.h"
#include <unordered_map>

#include "desktop/foundation/message_catalog.h"
#include "locales/embedded_locales.h"

namespace velora {
namespace {

constexpr std::array<std::string_view, 7> kLanguages = {"en", "zh", "zh-Hant", "ja", "ru", "ar", "pt"};

int LanguageIndex(std::string_view code) {
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i] == code) return static_cast<int>(i);
  }
  return -1;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `code` alone or followed by "-" and more.
bool IsTag(std::string_view s, std::string_view code) {
  return s == code || (s.size() > code.size() && StartsWith(s, code) && s[code.size()] == '-');
}

const std::unordered_map<std::string_view, const CatalogEntry*>& CatalogIndex() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CatalogEntry*>();
    for (const CatalogEntry& e : MessageCatalog()) m->emplace(e.key, &e);
    return m;
  }();
  return *index;
}

using DesktopTables = std::map<std::string, std::unordered_map<std::string, std::string>, std::less<>>;

DesktopTables* g_desktop_tables = nullptr;
std::once_flag g_desktop_once;

void LoadDesktopTables() {
  auto* tables = new DesktopTables();
  for (const EmbeddedLocale& file : EmbeddedLocaleFiles()) {
    std::string_view bytes(reinterpret_cast<const char*>(file.data), file.size);
    nlohmann::json doc = jsontext::Parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) {
      std::fprintf(stderr, "fatal: embedded translation table %s is not a JSON object\n", file.path);
      std::abort();
    }
    auto& table = (*tables)[file.code];
    for (auto& [english, translated] : doc.items()) {
      if (!translated.is_string()) {
        std::fprintf(stderr, "fatal: embedded translation table %s has a non-text entry for %s\n", file.path,
                     english.c_str());
        std::abort();
      }
      table.emplace(english, translated.get<std::string>());
    }
  }
  for (std::string_view code : {"zh-Hant", "ja", "ru", "ar", "pt"}) {
    if (tables->find(code) == tables->end()) {
      std::fprintf(stderr, "fatal: embedded translation table locales/%.*s.json is missing\n",
                   static_cast<int>(code.size()), code.data());
      std::abort();
    }
  }
  g_desktop_tables = tables;
}

SharedMutex g_slot_mu;
std::shared_ptr<GlobalClient> g_current_client;
std::shared_ptr<const Translator> g_global_translator;

}  // namespace

std::string normalizeClientLanguage(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string s;
  for (char c : text.substr(b, e - b)) {
    s.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  s = s.substr(0, s.find_first_of(".@"));
  if (IsTag(s, "en")) return "en";
  for (std::string_view code : {"ja", "pt", "ar", "ru"}) {
    if (IsTag(s, code)) return std::string(code);
  }
  if (s == "zh-hk" || s == "zh-mo" || s == "zh-tw" || IsTag(s, "zh-hant")) return "zh-Hant";
  if (s == "zh" || s == "zh-cn" || s == "zh-sg" || IsTag(s, "zh-hans")) return "zh";
  return "";
}

void readDesktopCatalogs() { std::call_once(g_desktop_once, LoadDesktopTables); }

std::string DesktopCatalogText(std::string_view language, std::string_view english) {
  readDesktopCatalogs();
  auto table = g_desktop_tables->find(language);
  if (table == g_desktop_tables->end()) return "";
  auto entry = table->second.find(std::string(english));
  return entry == table->second.end() ? "" : entry->second;
}

std::string desktopText(std::string_view language, std::string_view english, std::string_view chinese) {
  if (language == "zh") return std::string(chinese);
  std::string translated = DesktopCatalogText(language, english);
  return translated.empty() ? std::string(english) : translated;
}

std::optional<std::string> LookupCatalogText(std::string_view key, std::string_view language) {
  const auto& index = CatalogIndex();
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  const CatalogEntry& entry = *it->second;
  if (language == "zh" && entry.chinese[0] != '\0') return std::string(entry.chinese);
  std::string translated = DesktopCatalogText(language, entry.english);
  return translated.empty() ? std::string(entry.english) : translated;
}

Translator::Translator(std::string_view language) {
  int index = LanguageIndex(normalizeClientLanguage(language));
  language_index_.store(index < 0 ? 0 : index);
}

void Translator::SetLanguage(std::string_view language) {
  int index = LanguageIndex(normalizeClientLanguage(language));
  if (index >= 0) language_index_.store(index);
}

std::string Translator::GetLanguage() const { return std::string(kLanguages[language_index_.load()]); }

Translator NewTranslator(std::string_view language) { return Translator(language); }

std::shared_ptr<const Translator> GlobalTranslator() {
  {
    std::shared_lock lock(g_slot_mu);
    if (g_global_translator) return g_global_translator;
  }
  std::unique_lock lock(g_slot_mu);
  if (!g_global_translator) g_global_translator = std::make_shared<const Translator>("en");
  return g_global_translator;
}

void SetGlobalTranslator(std::shared_ptr<const Translator> translator) {
  std::unique_lock lock(g_slot_mu);
  g_global_translator = std::move(translator);
}

void setGlobalClient(std::shared_ptr<GlobalClient> client) {
  std::unique_lock lock(g_slot_mu);
  g_current_client = std::move(client);
}

std::shared_ptr<GlobalClient> currentGlobalClient() {
  std::shared_lock lock(g_slot_mu);
  return g_current_client;
}

std::string GlobalLanguage() {
  if (std::shared_ptr<GlobalClient> client = currentGlobalClient()) return client->ClientTranslator().GetLanguage();
  return GlobalTranslator()->GetLanguage();
}

}  // namespace velora
