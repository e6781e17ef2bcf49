// JSON forms of the records the page contract carries that have no JSON form of their
// own elsewhere: runtime info, repair results, connection imports, enrollment requests
// and results, network-exit snapshots.
#pragma once

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_profile.h"

namespace velora {

GUIJson GUIRuntimeInfoToJSON(const GUIRuntimeInfo& info);
GUIJson GUIRepairResultToJSON(const GUIRepairResult& result);
GUIJson GUIDeviceInvitationToJSON(const GUIDeviceInvitation& invitation);
GUIJson GUIConnectionImportToJSON(const GUIConnectionImport& import);
GUIJson GUIEnrollmentResultToJSON(const GUIEnrollmentResult& result);
GUIJson NetworkExitSnapshotToJSON(const NetworkExitSnapshot& snapshot);
GUIJson NetworkExitIdentityInfoToJSON(const NetworkExitIdentityInfo& info);

// Keys the record does not have are ignored; a key of the wrong type is an error.
Result<GUIEnrollmentRequest> GUIEnrollmentRequestFromJSON(const GUIJson& doc);
// Reads only "profile", "password" and "rememberPassword" (the page also spreads the
// profile's keys at the top level).
Result<GUIConnectRequest> GUIConnectRequestFromJSON(const GUIJson& doc);
// {apiBase, account, password, deviceName}.
Result<NetworkExitLoginRequest> NetworkExitLoginRequestFromJSON(const GUIJson& doc);

}  // namespace velora
