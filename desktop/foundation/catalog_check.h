// Consistency check of the message catalogue and the embedded translation tables.
//
// Every catalogue key has an English and a Simplified Chinese text; every English text
// that reads differently per language (catalogue texts and inline pair texts) has a
// member in each table; no table holds a member nobody looks up; and every translation
// keeps the English text's format verbs (with flags and widths) in the same order and
// its line breaks.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/foundation/message_catalog.h"

namespace velora {

// Language code -> (English text -> translation).
using TranslationTables = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The printf verbs of `text` in order, each with its flags, width and precision
// ("%-8s", "% 02x", "%%").
std::vector<std::string> FormatVerbs(std::string_view text);

// False for texts that read the same in every language: nothing but verbs, digits,
// punctuation and single letters.
bool NeedsTranslation(std::string_view english);

// One line per problem, empty when the catalogue and tables agree.
std::vector<std::string> CheckCatalogue(std::span<const CatalogEntry> catalogue,
                                        std::span<const char* const> inline_texts, const TranslationTables& tables);

// The embedded tables, parsed.
TranslationTables EmbeddedTranslationTables();

}  // namespace velora
