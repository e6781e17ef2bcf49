/*
 * Builds the JSON objects that carry the connection state and log entries to the page. Empty
 * strings, zeros and false values are written too, so the set of keys is the same for any state.
 */
#include "desktop/gui/gui_state.h"

#include <nlohmann/json.hpp>

namespace velora {

GUIJson GUIStateToJSON(const GUIState& s) {
  GUIJson j = GUIJson::object();
  j["status"] = s.Status;
  j["activeProfileId"] = s.ActiveProfileID;
  j["server"] = s.Server;
  j["assignedIP"] = s.AssignedIP;
  j["connectedAt"] = s.ConnectedAt;
  j["bytesIn"] = s.BytesIn;
  j["bytesOut"] = s.BytesOut;
  j["message"] = s.Message;
  j["error"] = s.Error;
  j["cleanupRequired"] = s.CleanupRequired;
  j["recoveryPending"] = s.RecoveryPending;
  j["recoveryWarning"] = s.RecoveryWarning;
  return j;
}

GUIJson GUILogEntryToJSON(const GUILogEntry& e) {
  GUIJson j = GUIJson::object();
  j["sequence"] = e.Sequence;
  j["timestamp"] = e.Timestamp;
  j["level"] = e.Level;
  j["message"] = e.Message;
  return j;
}

}  // namespace velora
