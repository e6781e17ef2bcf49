/*
 * Tests the catalogue check on the real embedded data and on small made-up inputs. The first test
 * passes the shipped catalogue, inline texts and tables through CheckCatalogue and expects no
 * problem. The others pin down the verb scanner and the translation rule, then break one thing at
 * a time and compare the exact report, so a change to a message's wording or order in
 * catalog_check.cc must be repeated here.
 */
#include "desktop/foundation/catalog_check.h"

#include <gtest/gtest.h>

#include "desktop/foundation/inline_texts.h"
#include "desktop/foundation/message_catalog.h"

namespace velora {
namespace {

// An empty list gives an empty string, so "no problems" can be compared like any other report.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(CatalogCheckTest, WholeCatalogueAndEveryTableAgree) {
  const TranslationTables tables = EmbeddedTranslationTables();
  // An assertion that ends the test, because begin() below is dereferenced and needs at least one
  // table.
  ASSERT_EQ(tables.size(), 5u);
  const std::vector<std::string> problems = CheckCatalogue(MessageCatalog(), InlineTextEnglish(), tables);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << Lines(problems);
  // Every table holds the same members (no orphans and none missing means equal sets).
  const size_t members = tables.begin()->second.size();
  for (const auto& [code, table] : tables) EXPECT_EQ(table.size(), members) << code;
}

TEST(CatalogCheckTest, FormatVerbs) {
  struct {
    const char* text;
    std::vector<std::string> verbs;
  } cases[] = {
      {"no verbs", {}},
      {"%s:%d", {"%s", "%d"}},
      {"data=[%02x % 02x] 0x%04X", {"%02x", "% 02x", "%04X"}},
      {"%-8s|%+.2f|%#v|%q", {"%-8s", "%+.2f", "%#v", "%q"}},
      {"100%% done in %v", {"%%", "%v"}},
      {"ends with %", {}},
      {"% 5", {}},
  };
  // The last two rows run out of text before a letter or a second '%', so they yield no verb.
  for (const auto& tc : cases) EXPECT_EQ(FormatVerbs(tc.text), tc.verbs) << tc.text;
}

TEST(CatalogCheckTest, NeedsTranslation) {
  struct {
    const char* text;
    bool needs;
  } cases[] = {
      {"*** *** *** *** *** ***", false}, {"%s: %v", false}, {"%d/%d x", false},
      {"Error", true},                    {"OK", true},       {"Corvel v%s", true},
  };
  // "%d/%d x" stays false because the lone 'x' is a run of one; "OK" is the shortest run that
  // counts.
  for (const auto& tc : cases) EXPECT_EQ(NeedsTranslation(tc.text), tc.needs) << tc.text;
}

// A small catalogue and two tables, each case breaking one thing.
TEST(CatalogCheckTest, FindsEachKindOfFault) {
  // The separator has no member in the good tables below, as it holds no letters.
  const CatalogEntry catalogue[] = {
      {"a.failed", "Failed to open %s: %v", "无法打开 %s: %v"},
      {"b.lines", "First line\nsecond %d", "第一行\n第二 %d"},
      {"c.separator", "*** ***", "*** ***"},
  };
  const char* const inline_texts[] = {"Quit"};
  const TranslationTables good = {
      {"ja", {{"Failed to open %s: %v", "%s を開けません: %v"}, {"First line\nsecond %d", "一行目\n二行目 %d"}, {"Quit", "終了"}}},
      {"pt", {{"Failed to open %s: %v", "Falha ao abrir %s: %v"}, {"First line\nsecond %d", "Primeira\nsegunda %d"}, {"Quit", "Sair"}}},
  };
  // The unbroken tables must pass first, or their own problems would appear in the reports of the
  // cases below.
  ASSERT_EQ(Lines(CheckCatalogue(catalogue, inline_texts, good)), "");

  struct {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*breakIt)(TranslationTables&);
    std::string want;
  } cases[] = {
      {"removed member", [](TranslationTables& t) { t["pt"].erase("Quit"); }, "pt: no member for \"Quit\"\n"},
      {"orphan", [](TranslationTables& t) { t["ja"]["Nobody asks for this"] = "誰も"; },
       "ja: orphan member \"Nobody asks for this\"\n"},
      {"dropped verb", [](TranslationTables& t) { t["pt"]["Failed to open %s: %v"] = "Falha ao abrir %s"; },
       "pt: \"Failed to open %s: %v\": format verbs [%s] differ from the English [%s %v]\n"},
      {"reordered verbs", [](TranslationTables& t) { t["ja"]["Failed to open %s: %v"] = "%v: %s を開けません"; },
       "ja: \"Failed to open %s: %v\": format verbs [%v %s] differ from the English [%s %v]\n"},
      {"changed width", [](TranslationTables& t) { t["ja"]["First line\nsecond %d"] = "一行目\n二行目 %3d"; },
       "ja: \"First line\\nsecond %d\": format verbs [%3d] differ from the English [%d]\n"},
      {"lost line break", [](TranslationTables& t) { t["pt"]["First line\nsecond %d"] = "Primeira segunda %d"; },
       "pt: \"First line\\nsecond %d\": line breaks differ from the English\n"},
      {"empty translation", [](TranslationTables& t) { t["ja"]["Quit"] = ""; }, "ja: empty translation of \"Quit\"\n"},
      {"separator needs no member", [](TranslationTables& t) { t["ja"]["*** ***"] = "*** ***"; },
       "ja: orphan member \"*** ***\"\n"},
  };
  for (const auto& tc : cases) {
    // A fresh copy per case keeps one break from showing up in the next report.
    TranslationTables tables = good;
    tc.breakIt(tables);
    // The full comparison also proves that a break causes no second line: the emptied "Quit" is
    // not reported for its verbs or line breaks as well.
    EXPECT_EQ(Lines(CheckCatalogue(catalogue, inline_texts, tables)), tc.want) << tc.name;
  }
}

TEST(CatalogCheckTest, FindsCatalogueFaults) {
  const CatalogEntry catalogue[] = {
      {"a.key", "Text %d", ""},
      {"b.key", "Other %s %d", "其他 %d %s"},
      {"a.key", "Text %d", "文本 %d"},
  };
  // With no tables and no inline texts, only the catalogue's own checks can report. Lines follow
  // entry order, and the repeated a.key is still checked for its texts, which agree.
  EXPECT_EQ(Lines(CheckCatalogue(catalogue, {}, {})),
            "key a.key: no Simplified Chinese text\n"
            "key b.key: Simplified Chinese format verbs [%d %s] differ from the English [%s %d]\n"
            "key a.key: listed twice\n");
}

}  // namespace
}  // namespace velora
