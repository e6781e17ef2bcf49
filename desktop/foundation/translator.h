// Message translation.
//
// Every user-visible message is either a catalogue key (for example
// "config.server_host_empty") looked up in the built-in English and Simplified Chinese
// tables, or an English text with its Chinese text side by side (desktopText). For the
// five other languages an embedded table (locales/<code>.json) maps the English text to
// the translation; both ways end in that table. Texts are Go printf formats rendered
// with Sprintf.
//
// The tables are built once and read-only afterwards, so lookups need no lock. A
// Translator's language is set by the thread that owns it; reading it from other
// threads is safe (it is stored atomically).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/format.h"

namespace velora {

// One of "en", "zh", "zh-Hant", "ja", "ru", "ar", "pt", or "" when the text names no
// supported language. Accepts POSIX locales (zh_CN.UTF-8) and BCP 47 tags (zh-Hant-TW).
std::string normalizeClientLanguage(std::string_view text);

// The text of `key` in `language` without formatting, or nothing when the catalogue
// lacks the key. `language` must be a normalised code.
std::optional<std::string> LookupCatalogText(std::string_view key, std::string_view language);

class Translator {
 public:
  // Same as NewTranslator.
  explicit Translator(std::string_view language = "en");
  Translator(const Translator& other) : language_index_(other.language_index_.load()) {}
  Translator& operator=(const Translator& other) {
    language_index_.store(other.language_index_.load());
    return *this;
  }

  // Normalises `language`; an unknown language leaves the current one unchanged.
  void SetLanguage(std::string_view language);
  std::string GetLanguage() const;

  // The text of `key` in the current language, formatted with `args` when there are
  // any (without arguments a per-cent sign is left as it is). A key the catalogue
  // lacks comes back unchanged and unformatted.
  template <class... Args>
  std::string Translate(std::string_view key, const Args&... args) const {
    std::optional<std::string> text = LookupCatalogText(key, GetLanguage());
    if (!text) return std::string(key);
    if constexpr (sizeof...(Args) == 0) {
      return *std::move(text);
    } else {
      return Sprintf(*text, args...);
    }
  }

 private:
  std::atomic<int> language_index_{0};
};

// A translator for the normalised `language`, "en" when it is not supported.
Translator NewTranslator(std::string_view language);

// The process-wide translator (created with "en"); the console front end replaces it
// at start with one for its chosen language. Any thread may read it.
std::shared_ptr<const Translator> GlobalTranslator();
void SetGlobalTranslator(std::shared_ptr<const Translator> translator);

// The client whose translator and error log serve process-wide calls (the console
// front end sets it; the desktop program never does). Implemented by the tunnel client.
class GlobalClient {
 public:
  virtual ~GlobalClient() = default;
  virtual const Translator& ClientTranslator() const = 0;
  // Writes an already formatted error line without category through the client's log.
  virtual void ClientLogError(std::string_view message) = 0;
};
void setGlobalClient(std::shared_ptr<GlobalClient> client);
// The current client or nullptr; read under the read side of the slot's lock.
std::shared_ptr<GlobalClient> currentGlobalClient();

// Translate with the current client's translator, else the process-wide one.
template <class... Args>
std::string TranslateGlobal(std::string_view key, const Args&... args) {
  if (std::shared_ptr<GlobalClient> client = currentGlobalClient()) {
    return client->ClientTranslator().Translate(key, args...);
  }
  return GlobalTranslator()->Translate(key, args...);
}

// The language of TranslateGlobal.
std::string GlobalLanguage();

// The form of an English/Chinese text pair for `language`: "zh" gives `chinese`; other
// languages give their embedded table's entry for `english`, else `english`.
std::string desktopText(std::string_view language, std::string_view english, std::string_view chinese);

// Parses the five embedded tables; a missing or malformed table ends the process.
// Programs call it at start; lookups call it too (it runs once).
void readDesktopCatalogs();

// The embedded table's text for `english` in `language`, or "" when there is none.
std::string DesktopCatalogText(std::string_view language, std::string_view english);

}  // namespace velora
