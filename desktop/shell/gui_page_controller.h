// The controller operations the page reaches through its binding object `GUIApp`. The
// program's form forwards to the desktop controller, its window activity record and its
// quit sequence (NewGUIAppPageController); tests put a recording fake in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_menu_bar.h"
#include "desktop/gui/gui_quit.h"
#include "desktop/gui/gui_window_activity.h"

namespace velora {

class GUIPageController {
 public:
  virtual ~GUIPageController() = default;
  virtual GUIState GetState() = 0;
  virtual GUIRuntimeInfo GetRuntimeInfo() = 0;
  virtual Result<GUIProfile> LoadProfile() = 0;
  virtual Result<GUIProfile> GetProfile(const std::string& id) = 0;
  virtual Result<std::vector<GUIProfile>> ListProfiles() = 0;
  virtual Result<GUIProfile> SaveProfile(const GUIProfile& profile) = 0;
  virtual Error DeleteProfile(const std::string& id) = 0;
  virtual Error Connect(const GUIConnectRequest& request) = 0;
  virtual Error Disconnect() = 0;
  virtual std::pair<GUIRepairResult, Error> RepairNetwork(bool dry_run) = 0;
  virtual Error Quit() = 0;
  // The path methods take no path from the page: the program always asks through its
  // own dialog (the page runs with the program's rights and shows outside text).
  virtual Result<GUIProfile> ImportProfile() = 0;
  virtual Result<std::string> ExportProfile(const std::string& id) = 0;
  virtual Result<std::string> ExportLogs() = 0;
  virtual Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& request) = 0;
  virtual Result<GUIConnectionImport> OpenConnectionFile() = 0;
  virtual GUIWindowActivityState GetWindowActivityState() = 0;
  virtual std::vector<GUILogEntry> GetRecentLogs() = 0;
  virtual void ReportFrontendActivity(const GUIFrontendActivity& activity) = 0;
  virtual std::string ConsumeWindowNavigation() = 0;
  virtual NetworkExitSnapshot GetNetworkExitSnapshot() = 0;
  // The exit's capability record, without and with a probe of the physical path.
  virtual ternwick::exitcheck::NetworkExitInfo GetNetworkExitInfo() = 0;
  virtual ternwick::exitcheck::NetworkExitInfo CheckNetworkExit() = 0;
  virtual void SetMenuBarLanguage(const std::string& tag) = 0;
  // The machine's network adapters for the page's interface choice.
  virtual Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces() = 0;
  virtual Result<std::string> LANPairPublicKey() = 0;
  // The network exit (errors are public codes).
  virtual Result<NetworkExitIdentityInfo> GetNetworkExitIdentity() = 0;
  virtual Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest& request) = 0;
  virtual Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity() = 0;
  virtual Error LogoutNetworkExit() = 0;
  virtual Result<std::string> StartNetworkExit(const std::string& scope, bool resume_on_launch) = 0;
  virtual Error StopNetworkExit() = 0;
  virtual Error SetNetworkExitIPv6(bool enabled) = 0;
  virtual Error SetNetworkExitResumeOnLaunch(bool enabled) = 0;
  // The path the save dialog chose and the file was written to.
  virtual Result<std::string> ExportNetworkExitDiagnostics() = 0;
  // The LAN gateway's route reports (while disconnected) and the local stop of LAN
  // sharing on the connected session; each result comes with any error.
  virtual std::pair<GUIGatewayReportResult, Error> ReportGatewayRoutes(const GUIProfile& profile) = 0;
  virtual std::pair<GUIGatewayReportResult, Error> ListGatewayRoutes(const GUIProfile& profile) = 0;
  virtual std::pair<GUIProfile, Error> StopLocalLANGateway(const std::string& profile_id) = 0;
};

std::shared_ptr<GUIPageController> NewGUIAppPageController(std::shared_ptr<GUIApp> app,
                                                           std::shared_ptr<GUIWindowActivity> activity,
                                                           std::shared_ptr<GUIQuit> quit,
                                                           std::shared_ptr<GUIMenuBarLanguage> language);

}  // namespace velora
