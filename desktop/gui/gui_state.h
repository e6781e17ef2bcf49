// The connection state and log entries the controller pushes to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/gui/gui_profile.h"

namespace velora {

inline constexpr std::string_view kGUIDisconnected = "disconnected";
inline constexpr std::string_view kGUIConnecting = "connecting";
inline constexpr std::string_view kGUIAuthenticating = "authenticating";
inline constexpr std::string_view kGUIConfiguringNetwork = "configuring_network";
inline constexpr std::string_view kGUIConnected = "connected";
inline constexpr std::string_view kGUIReconnecting = "reconnecting";
inline constexpr std::string_view kGUIDisconnecting = "disconnecting";
inline constexpr std::string_view kGUIError = "error";

struct GUIState {
  std::string Status{kGUIDisconnected};  // "status"
  std::string ActiveProfileID;           // "activeProfileId"
  std::string Server;                    // "server"
  std::string AssignedIP;                // "assignedIP"
  std::string ConnectedAt;               // "connectedAt"
  uint64_t BytesIn = 0;                  // "bytesIn"
  uint64_t BytesOut = 0;                 // "bytesOut"
  std::string Message;                   // "message"
  std::string Error;                     // "error"
  bool CleanupRequired = false;          // "cleanupRequired"
  bool RecoveryPending = false;          // "recoveryPending"
  std::string RecoveryWarning;           // "recoveryWarning"
};

struct GUILogEntry {
  uint64_t Sequence = 0;   // "sequence", 1 for the first entry of the process
  std::string Timestamp;   // "timestamp", RFC 3339 UTC
  std::string Level;       // "level"
  std::string Message;     // "message"
};

GUIJson GUIStateToJSON(const GUIState& state);
GUIJson GUILogEntryToJSON(const GUILogEntry& entry);

}  // namespace velora
