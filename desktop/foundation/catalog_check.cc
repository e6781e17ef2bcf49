/*
 * Compares English message texts with their translations and reports disagreements as lines of
 * text. CheckCatalogue first walks the catalogue and the inline texts to collect the English texts
 * that need translating, then holds the tables against that set in both directions: wanted but
 * absent, and present but not wanted. FormatVerbs and NeedsTranslation both rely on VerbLength, so
 * they agree on where a verb ends.
 */
#include "desktop/foundation/catalog_check.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/jsontext/json_text.h"
#include "locales/embedded_locales.h"

namespace velora {
namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The length of the verb starting at text[i] ('%'), or 0 when none ends there.
size_t VerbLength(std::string_view text, size_t i) {
  // "%-8s" passes the flag and the width and stops at 's', giving 4; "% 5" runs out after the
  // digit and gives 0.
  size_t j = i + 1;
  while (j < text.size() && IsFlag(text[j])) ++j;
  while (j < text.size() && IsDigit(text[j])) ++j;
  if (j < text.size() && text[j] == '.') {
    ++j;
    while (j < text.size() && IsDigit(text[j])) ++j;
  }
  // The first letter ends the verb, whatever it is, so "%v" and "%q" count and "%ld" is cut to
  // "%l".
  if (j < text.size() && (IsLetter(text[j]) || text[j] == '%')) return j + 1 - i;
  return 0;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A raw line break would split one problem over two lines of the report.
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Joined(const std::vector<std::string>& verbs) {
  std::string out;
  for (const std::string& v : verbs) out += (out.empty() ? "" : " ") + v;
  return "[" + out + "]";
}

// A translation problem of `translated` against `english`, or "".
std::string VerbProblem(std::string_view english, std::string_view translated) {
  std::vector<std::string> want = FormatVerbs(english);
  std::vector<std::string> got = FormatVerbs(translated);
  // Whole strings are compared in order, so "%3d" against "%d" and a swapped pair both count as
  // differences.
  if (want != got) return "format verbs " + Joined(got) + " differ from the English " + Joined(want);
  if (std::count(english.begin(), english.end(), '\n') != std::count(translated.begin(), translated.end(), '\n')) {
    return "line breaks differ from the English";
  }
  return "";
}

}  // namespace

std::vector<std::string> FormatVerbs(std::string_view text) {
  std::vector<std::string> verbs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (size_t n = VerbLength(text, i)) {
      verbs.emplace_back(text.substr(i, n));
      // The loop adds the last step. Without this skip, the second '%' of "100%% done" would start
      // another verb, "% d".
      i += n - 1;
    }
  }
  return verbs;
}

bool NeedsTranslation(std::string_view english) {
  size_t run = 0;
  for (size_t i = 0; i < english.size(); ++i) {
    if (english[i] == '%') {
      if (size_t n = VerbLength(english, i)) {
        i += n - 1;
        run = 0;
        continue;
      }
    }
    // Two adjacent letters make a word. The run restarts after a verb, whose own letter does not
    // count, so "%dx" needs no translation while "OK" does.
    run = IsLetter(english[i]) ? run + 1 : 0;
    if (run >= 2) return true;
  }
  return false;
}

std::vector<std::string> CheckCatalogue(std::span<const CatalogEntry> catalogue,
                                        std::span<const char* const> inline_texts, const TranslationTables& tables) {
  std::vector<std::string> problems;
  std::set<std::string_view> keys;
  std::set<std::string, std::less<>> wanted;  // English texts every table must hold
  for (const CatalogEntry& e : catalogue) {
    const std::string_view key = e.key;
    if (!keys.insert(key).second) problems.push_back("key " + std::string(key) + ": listed twice");
    if (*e.english == '\0') problems.push_back("key " + std::string(key) + ": no English text");
    if (*e.chinese == '\0') {
      problems.push_back("key " + std::string(key) + ": no Simplified Chinese text");
    } else if (std::string p = VerbProblem(e.english, e.chinese); !p.empty()) {
      problems.push_back("key " + std::string(key) + ": Simplified Chinese " + p);
    }
    // A set, so a text shared by several keys or by an inline text is looked up once per table.
    if (NeedsTranslation(e.english)) wanted.insert(e.english);
  }
  for (const char* text : inline_texts) {
    if (NeedsTranslation(text)) wanted.insert(text);
  }
  for (const auto& [code, table] : tables) {
    for (const std::string& english : wanted) {
      if (table.find(english) == table.end()) problems.push_back(code + ": no member for " + Quote(english));
    }
    for (const auto& [english, translated] : table) {
      // At most one problem is reported per member: an empty translation is named as such, not as
      // one that lost its verbs.
      if (wanted.find(english) == wanted.end()) {
        problems.push_back(code + ": orphan member " + Quote(english));
      } else if (translated.empty()) {
        problems.push_back(code + ": empty translation of " + Quote(english));
      } else if (std::string p = VerbProblem(english, translated); !p.empty()) {
        problems.push_back(code + ": " + Quote(english) + ": " + p);
      }
    }
  }
  return problems;
}

TranslationTables EmbeddedTranslationTables() {
  TranslationTables tables;
  for (const EmbeddedLocale& file : EmbeddedLocaleFiles()) {
    std::string_view bytes(reinterpret_cast<const char*>(file.data), file.size);
    nlohmann::json doc = jsontext::Parse(bytes, nullptr, /*allow_exceptions=*/false);
    // The entry is created before the document is checked, so a file that is not a JSON object
    // leaves an empty table, and CheckCatalogue then reports its members as missing.
    auto& table = tables[file.code];
    if (!doc.is_object()) continue;
    for (auto& [english, translated] : doc.items()) {
      // A value that is not a string becomes an empty translation, which CheckCatalogue can
      // report.
      table[english] = translated.is_string() ? translated.get<std::string>() : std::string();
    }
  }
  return tables;
}

}  // namespace velora
