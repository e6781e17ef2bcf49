// What the tray and a status menu show for a connection state, in the language the page
// chose: labels, the primary action and a status symbol.
#pragma once

#include <mutex>
#include <string>

#include "desktop/gui/gui_state.h"

namespace velora {

inline constexpr int kMenuBarConnect = 2;
inline constexpr int kMenuBarDisconnect = 3;

struct guiMenuBarModel {
  std::string title;
  std::string statusLabel;
  std::string detail;  // the server
  std::string openLabel;
  std::string primaryLabel;
  std::string activityLabel;
  std::string quitLabel;
  std::string symbol;  // "network", "lock.shield.fill" or "exclamationmark.shield"
  int primaryAction = kMenuBarConnect;
  bool primaryEnabled = true;
  bool quitEnabled = true;

  friend bool operator==(const guiMenuBarModel&, const guiMenuBarModel&) = default;
};

// `language` is normalised here; English texts for an empty or unknown one.
guiMenuBarModel menuBarModel(const std::string& language, const std::string& title, bool quitting,
                             const GUIState& state);
// One English/Chinese text pair in the menu language (normalised here).
std::string menuBarText(const std::string& language, std::string_view english, std::string_view chinese);
// The label of a network-exit state word.
std::string menuBarExitStateLabel(const std::string& language, const std::string& state);
// Whether the tray's "Stop network exit" is offered in a network-exit state: not while
// the exit is "off", "unavailable" or "auth_required".
bool menuBarExitStoppable(const std::string& state);

// The language of the native texts (tray, dialogs), set by the page. Thread-safe.
class GUIMenuBarLanguage {
 public:
  // Stores `tag` unchanged when it names a supported language; otherwise keeps the
  // previous one.
  void SetMenuBarLanguage(const std::string& tag);
  std::string language() const;  // normalised; "" until the page set one

 private:
  mutable std::mutex mu_;
  std::string tag_;
};

}  // namespace velora
