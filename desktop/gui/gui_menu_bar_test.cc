/*
 * Checks the tray model, the menu language and the network-exit rules as plain functions, without
 * any tray or window. Connection states built by stateOf go through menuBarModel, and the
 * resulting labels, action, enabled flags and symbol are compared with literal texts. Further
 * tests feed language tags and exit state words straight to the helpers. Only GUIMenuBarLanguage
 * carries state from one call to the next, so the order of its calls matters.
 */
#include "desktop/gui/gui_menu_bar.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// Sets just the three fields these tests vary; everything else in GUIState keeps its default.
GUIState stateOf(std::string status, bool cleanup = false, bool recovery = false) {
  GUIState s;
  s.Status = std::move(status);
  s.CleanupRequired = cleanup;
  s.RecoveryPending = recovery;
  return s;
}

TEST(GUIMenuBarTest, MenuBarModelTable) {
  struct Case {
    const char* name;
    GUIState state;
    bool quitting;
    const char* status;
    const char* primary;
    int action;
    bool primaryEnabled;
    const char* symbol;
  };
  // The action column holds the numeric command: 2 is kMenuBarConnect and 3 is kMenuBarDisconnect.
  // An error that still needs clean-up expects 3 with "Retry Disconnect", and clean-up wins when
  // recovery is pending too. Quitting changes the status text and disables the primary item, but
  // its label, action and symbol still follow the connection state.
  const Case cases[] = {
      {"disconnected", stateOf("disconnected"), false, "Not Connected", "Connect…", 2, true, "network"},
      {"connected", stateOf("connected"), false, "Connected", "Disconnect", 3, true, "lock.shield.fill"},
      {"connecting", stateOf("authenticating"), false, "Connecting…", "Cancel Connection", 3, true, "network"},
      {"reconnecting", stateOf("reconnecting"), false, "Connecting…", "Cancel Connection", 3, true, "network"},
      {"disconnecting", stateOf("disconnecting"), false, "Disconnecting…", "Disconnecting…", 2, false, "network"},
      {"error", stateOf("error"), false, "Connection Error", "Connect…", 2, true, "exclamationmark.shield"},
      {"error needing clean-up", stateOf("error", true), false, "Connection Error", "Retry Disconnect", 3, true,
       "exclamationmark.shield"},
      {"error with recovery pending", stateOf("error", false, true), false, "Disconnected · Recovery Pending",
       "Connect…", 2, true, "exclamationmark.shield"},
      {"recovery pending while clean-up is required", stateOf("error", true, true), false, "Connection Error",
       "Retry Disconnect", 3, true, "exclamationmark.shield"},
      {"quitting", stateOf("connected"), true, "Cleaning Up Connection…", "Disconnect", 3, false,
       "lock.shield.fill"},
  };
  for (const Case& c : cases) {
    // The empty language selects the English texts that the table spells out.
    const guiMenuBarModel m = menuBarModel("", "Velora", c.quitting, c.state);
    EXPECT_EQ(m.statusLabel, c.status) << c.name;
    EXPECT_EQ(m.primaryLabel, c.primary) << c.name;
    EXPECT_EQ(m.primaryAction, c.action) << c.name;
    EXPECT_EQ(m.primaryEnabled, c.primaryEnabled) << c.name;
    EXPECT_EQ(m.symbol, c.symbol) << c.name;
    EXPECT_EQ(m.quitEnabled, !c.quitting) << c.name;
    EXPECT_EQ(m.quitLabel, c.quitting ? "Quitting…" : "Quit Velora") << c.name;
    EXPECT_EQ(m.openLabel, "Open Main Window") << c.name;
  }
}

TEST(GUIMenuBarTest, LanguagesTable) {
  EXPECT_EQ(menuBarModel("zh_CN.UTF-8", "Velora", false, stateOf("connected")).statusLabel, "已连接");
  EXPECT_EQ(menuBarModel("zh", "Velora", false, stateOf("disconnected")).quitLabel, "退出 Velora");
  EXPECT_EQ(menuBarModel("en", "Velora", false, stateOf("connected")).statusLabel, "Connected");
  EXPECT_EQ(menuBarExitStateLabel("zh", "in_use"), "使用中");
  // "off" and an unknown word both expect the state word itself back, so a new state shows up raw
  // instead of blank.
  EXPECT_EQ(menuBarExitStateLabel("", "off"), "off");
  EXPECT_EQ(menuBarExitStateLabel("zh", "unknown_state"), "unknown_state");

  GUIMenuBarLanguage language;
  EXPECT_EQ(language.language(), "");
  language.SetMenuBarLanguage("zh_CN.UTF-8");
  EXPECT_EQ(language.language(), "zh");
  language.SetMenuBarLanguage("fr");  // not supported: the previous choice stays
  EXPECT_EQ(language.language(), "zh");
}

// The states on the way up and down, such as "authorizing" and "stopping", count as stoppable too,
// not just "ready" and "in_use".
TEST(GUIMenuBarTest, StopNetworkExitIsOfferedOnlyWhileTheExitRuns) {
  const struct {
    const char* state;
    bool stoppable;
  } cases[] = {
      {"off", false},        {"unavailable", false}, {"auth_required", false}, {"authorizing", true},
      {"connecting", true},  {"ready", true},        {"in_use", true},         {"reconnecting", true},
      {"stopping", true},
  };
  for (const auto& c : cases) EXPECT_EQ(menuBarExitStoppable(c.state), c.stoppable) << c.state;
}

}  // namespace
}  // namespace velora
