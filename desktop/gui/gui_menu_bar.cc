/*
 * Turns the connection state into the menu bar's texts, symbol, action and enabled flags, and
 * remembers the language they are shown in. menuBarModel builds a new model on each call: it
 * starts from the disconnected labels, then lets the status, a pending recovery and a quit in
 * progress overwrite them in that order. Its wording goes through menuBarText. The language tag is
 * the only state kept between calls, and a mutex guards it.
 */
#include "desktop/gui/gui_menu_bar.h"

#include <array>
#include <utility>

#include "desktop/foundation/translator.h"

namespace velora {

// A tag that normalises to nothing gets English, the same as "en".
std::string menuBarText(const std::string& language, std::string_view english, std::string_view chinese) {
  const std::string normalised = normalizeClientLanguage(language);
  if (normalised.empty() || normalised == "en") return std::string(english);
  return desktopText(normalised, english, chinese);
}

// Lists the states with nothing to stop, so a state word unknown here counts as stoppable.
bool menuBarExitStoppable(const std::string& state) {
  return state != "off" && state != "unavailable" && state != "auth_required";
}

// English shows the state word itself, so "in_use" stays "in_use". Languages other than Chinese
// look the word up in the catalogue, and a missing text falls back to the word.
std::string menuBarExitStateLabel(const std::string& language, const std::string& state) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kChinese = {{
      {"off", "已关闭"},
      {"authorizing", "正在验证身份"},
      {"connecting", "正在连接"},
      {"ready", "已就绪"},
      {"in_use", "使用中"},
      {"reconnecting", "正在重连"},
      {"stopping", "正在停止"},
      {"unavailable", "不可用"},
      {"auth_required", "需要登录"},
  }};
  const std::string normalised = normalizeClientLanguage(language);
  if (normalised == "zh") {
    for (const auto& [word, label] : kChinese) {
      if (word == state) return std::string(label);
    }
    return state;
  }
  if (normalised.empty() || normalised == "en") return state;
  std::string text = DesktopCatalogText(normalised, state);
  return text.empty() ? state : text;
}

guiMenuBarModel menuBarModel(const std::string& language, const std::string& title, bool quitting,
                             const GUIState& state) {
  auto t = [&](std::string_view english, std::string_view chinese) { return menuBarText(language, english, chinese); };
  guiMenuBarModel m;
  m.title = title;
  m.openLabel = t("Open Main Window", "打开主窗口");
  m.primaryLabel = t("Connect…", "连接…");
  m.activityLabel = t("Activity & Diagnostics…", "活动与诊断…");
  m.quitLabel = t("Quit ", "退出 ") + title;
  m.symbol = "network";
  const std::string& status = state.Status;
  if (status == kGUIError) {
    m.statusLabel = t("Connection Error", "连接异常");
    m.symbol = "exclamationmark.shield";
    // Only a failed cleanup turns the button into a disconnect; after other errors it still offers
    // to connect.
    if (state.CleanupRequired) {
      m.primaryLabel = t("Retry Disconnect", "重试断开");
      m.primaryAction = kMenuBarDisconnect;
    }
  } else if (status == kGUIConnected) {
    m.statusLabel = t("Connected", "已连接");
    m.primaryLabel = t("Disconnect", "断开连接");
    m.primaryAction = kMenuBarDisconnect;
    m.symbol = "lock.shield.fill";
  } else if (status == kGUIConnecting || status == kGUIAuthenticating || status == kGUIConfiguringNetwork ||
             status == kGUIReconnecting) {
    m.statusLabel = t("Connecting…", "正在连接…");
    m.primaryLabel = t("Cancel Connection", "取消连接");
    m.primaryAction = kMenuBarDisconnect;
  } else if (status == kGUIDisconnecting) {
    m.statusLabel = t("Disconnecting…", "正在断开…");
    m.primaryLabel = m.statusLabel;
    m.primaryEnabled = false;
  } else {
    m.statusLabel = t("Not Connected", "未连接");
  }
  // Replaces the label chosen above but leaves the button as it was. A required cleanup takes
  // precedence, because its retry has to stay visible.
  if (state.RecoveryPending && !state.CleanupRequired) {
    m.statusLabel = t("Disconnected · Recovery Pending", "已断开 · 网络设置待恢复");
    m.symbol = "exclamationmark.shield";
  }
  // Comes last so that quitting overrides every state. The button keeps its text and is only
  // disabled.
  if (quitting) {
    m.statusLabel = t("Cleaning Up Connection…", "正在清理连接…");
    m.quitLabel = t("Quitting…", "正在退出…");
    m.primaryEnabled = false;
    m.quitEnabled = false;
  }
  return m;
}

// An unrecognised tag is ignored and the previous language stays. The tag is stored as given and
// normalised when read.
void GUIMenuBarLanguage::SetMenuBarLanguage(const std::string& tag) {
  if (normalizeClientLanguage(tag).empty()) return;
  std::lock_guard lock(mu_);
  tag_ = tag;
}

std::string GUIMenuBarLanguage::language() const {
  std::lock_guard lock(mu_);
  return normalizeClientLanguage(tag_);
}

}  // namespace velora
