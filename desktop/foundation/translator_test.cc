/*
 * Checks language codes, message lookups and the choice of translator for process-wide calls. The
 * expected texts come from the real built-in and embedded tables, so changing a quoted text there
 * means changing it here as well. Cases that need a language make their own Translator and share
 * nothing. The TranslateGlobal case alone changes process-wide state, the current client, and sets
 * it back to none before it ends.
 */
#include "desktop/foundation/translator.h"

#include <gtest/gtest.h>

#include "desktop/foundation/message_catalog.h"
#include "locales/embedded_locales.h"

namespace velora {
namespace {

// The empty results set the limits. The first part of a tag must match as a whole, so "english"
// and "jap" fail although they begin like "en" and "ja", and a Chinese tag with an unknown second
// part, "zh-xx", is refused rather than taken as "zh".
TEST(TranslatorTest, NormalizesLanguages) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"zh_TW", "zh-Hant"}, {"zh-HK", "zh-Hant"}, {"zh-Hant-TW", "zh-Hant"}, {"zh-mo", "zh-Hant"},
      {"zh_CN.UTF-8", "zh"}, {"zh-Hans", "zh"}, {"ZH", "zh"}, {"zh-sg", "zh"}, {"zh-hans-cn", "zh"},
      {"en_GB", "en"}, {" en ", "en"}, {"en@euro", "en"}, {"ja_JP.eucJP", "ja"}, {"pt-BR", "pt"},
      {"ar", "ar"}, {"ru-RU", "ru"}, {"de", ""}, {"", ""}, {"zh-xx", ""}, {"english", ""}, {"jap", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(normalizeClientLanguage(tc.in), tc.want) << tc.in;
}

TEST(TranslatorTest, NewAndSetLanguage) {
  // An unsupported language has two outcomes: a new translator starts in English, while
  // SetLanguage keeps what was set before, here zh-Hant from "zh_TW".
  EXPECT_EQ(NewTranslator("de").GetLanguage(), "en");
  Translator t("zh_TW");
  EXPECT_EQ(t.GetLanguage(), "zh-Hant");
  t.SetLanguage("de");
  EXPECT_EQ(t.GetLanguage(), "zh-Hant");
  t.SetLanguage("ja-JP");
  EXPECT_EQ(t.GetLanguage(), "ja");
}

TEST(TranslatorTest, Lookup) {
  EXPECT_EQ(Translator("en").Translate("common.error"), "Error");
  EXPECT_EQ(Translator("zh").Translate("common.error"), "错误");
  EXPECT_EQ(Translator("ja").Translate("common.error"), "エラー");
  EXPECT_EQ(Translator("ja").Translate("config.timeout_negative"), "タイムアウトを負にすることはできません");
  // No Japanese entry (a text that reads the same in every language): English.
  EXPECT_EQ(Translator("ja").Translate("alert_separator"), "*** *** *** *** *** ***");
  // Unknown keys come back unchanged, also with arguments.
  EXPECT_EQ(Translator("zh").Translate("no.such_key", 1, "x"), "no.such_key");
  // Without arguments a literal %d stays.
  EXPECT_EQ(Translator("en").Translate("config.worker_threads_too_large"),
            "Worker threads should not exceed 32, current: %d");
  EXPECT_EQ(Translator("zh").Translate("config.worker_threads_too_large", 40), "工作线程数量不应超过 32，当前值: 40");
}

TEST(TranslatorTest, CatalogueRows) {
  struct {
    const char* key;
    const char* english;
    const char* chinese;
  } rows[] = {
      {"client.status_not_connected", "Not connected", "未连接"},
      {"assign_ip_failed", "Could not assign the IP address: %v", "无法分配 IP 地址：%v"},
      {"sstp.invalid_version", "PROTOCOL_ERROR: invalid SSTP version %d", "PROTOCOL_ERROR: 无效SSTP版本 %d"},
      {"flag.lang_desc", "Language for client messages (en, zh-Hans, zh-Hant, ja, ru, ar, pt)",
       "客户端提示语言（en、zh-Hans、zh-Hant、ja、ru、ar、pt）"},
      {"config.read_config_failed", "Failed to read config file %s: %v", "无法读取配置文件 %s: %v"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Translator("en").Translate(row.key), row.english) << row.key;
    EXPECT_EQ(Translator("zh").Translate(row.key), row.chinese) << row.key;
  }
  EXPECT_EQ(Translator("zh").Translate("sstp.invalid_version", 3), "PROTOCOL_ERROR: 无效SSTP版本 3");
  // A text with a line break in it: the break itself, nothing describing it.
  EXPECT_EQ(Translator("en").Translate("client.current_route_table", "0.0.0.0/0 via 10.0.0.1"),
            "Current route table:\n0.0.0.0/0 via 10.0.0.1");
  EXPECT_EQ(Translator("zh").Translate("route_recovery_completed"), "路由恢复过程完成");
  // A lower bound, so messages can be added without touching the test while a largely lost table
  // still fails.
  EXPECT_GE(MessageCatalog().size(), 300u);
}

TEST(TranslatorTest, DesktopText) {
  EXPECT_EQ(desktopText("zh", "Error", "错误"), "错误");
  EXPECT_EQ(desktopText("pt", "Error", "错误"), "Erro");
  EXPECT_EQ(desktopText("en", "Error", "错误"), "Error");
  EXPECT_EQ(desktopText("ar", "Untranslated text", "未翻译"), "Untranslated text");
  // An empty result marks the miss; desktopText answers the same miss with the English text.
  EXPECT_EQ(DesktopCatalogText("ja", "Untranslated text"), "");
}

TEST(TranslatorTest, CatalogueIsConsistent) {
  std::set<std::string_view> keys;
  for (const CatalogEntry& e : MessageCatalog()) {
    // insert() gives false in `second` when the key was there already, so each repeat is reported
    // by name.
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    EXPECT_NE(std::string_view(e.english), "") << e.key;
  }
  // Every embedded table is present and parses.
  std::set<std::string> codes;
  for (const EmbeddedLocale& file : EmbeddedLocaleFiles()) codes.insert(file.code);
  EXPECT_EQ(codes, (std::set<std::string>{"zh-Hant", "ja", "ru", "ar", "pt"}));
  // A missing or malformed table ends the process, so returning from this call is itself the
  // check.
  readDesktopCatalogs();
}

class FakeClient : public GlobalClient {
 public:
  const Translator& ClientTranslator() const override { return translator; }
  void ClientLogError(std::string_view message) override { logged.emplace_back(message); }
  // Differs from the process-wide "en", so the answer shows which translator was used.
  Translator translator{"zh"};
  std::vector<std::string> logged;
};

TEST(TranslatorTest, TranslateGlobalPrefersTheCurrentClient) {
  EXPECT_EQ(TranslateGlobal("common.error"), "Error");
  auto client = std::make_shared<FakeClient>();
  setGlobalClient(client);
  EXPECT_EQ(TranslateGlobal("common.error"), "错误");
  EXPECT_EQ(GlobalLanguage(), "zh");
  // The slot outlives the test; without this reset the client would go on answering later calls in
  // the process.
  setGlobalClient(nullptr);
  EXPECT_EQ(TranslateGlobal("common.error"), "Error");
}

}  // namespace
}  // namespace velora
