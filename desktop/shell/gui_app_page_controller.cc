/*
 * Passes calls from the page layer on to four shared objects: the app, the window activity, the
 * quit object and the menu bar language. Most calls go to the app, and the other three serve just
 * the few methods that concern them. Arguments go through as given, apart from a fixed one added
 * on import and export, and results and errors come back unchanged. Nothing is cached, locked or
 * checked here, so any order of calls or thread rule comes from the object behind the method.
 */
#include "desktop/shell/gui_page_controller.h"

namespace velora {

namespace {

// Lives in the unnamed namespace, so other code can reach it only as a GUIPageController through
// NewGUIAppPageController. A new method on the interface needs a forwarder here that picks the
// right target object.
class GUIAppPageController final : public GUIPageController {
 public:
  // The pointers are taken by value and moved into the members. They are not tested for null, and
  // the methods dereference them directly, so the caller must pass four live objects.
  GUIAppPageController(std::shared_ptr<GUIApp> app, std::shared_ptr<GUIWindowActivity> activity,
                       std::shared_ptr<GUIQuit> quit, std::shared_ptr<GUIMenuBarLanguage> language)
      : app_(std::move(app)), activity_(std::move(activity)), quit_(std::move(quit)), language_(std::move(language)) {}

  GUIState GetState() override { return app_->GetState(); }
  GUIRuntimeInfo GetRuntimeInfo() override { return app_->GetRuntimeInfo(); }
  Result<GUIProfile> LoadProfile() override { return app_->LoadProfile(); }
  Result<GUIProfile> GetProfile(const std::string& id) override { return app_->GetProfile(id); }
  Result<std::vector<GUIProfile>> ListProfiles() override { return app_->ListProfiles(); }
  Result<GUIProfile> SaveProfile(const GUIProfile& profile) override { return app_->SaveProfile(profile); }
  Error DeleteProfile(const std::string& id) override { return app_->DeleteProfile(id); }
  Error Connect(const GUIConnectRequest& request) override { return app_->Connect(request); }
  Error Disconnect() override { return app_->Disconnect(); }
  // The pair hands back a result together with the error, so the caller has to test the second
  // part before relying on the first.
  std::pair<GUIRepairResult, Error> RepairNetwork(bool dry_run) override { return app_->RepairNetwork(dry_run); }
  Error Quit() override { return quit_->Quit(); }
  // The interface takes no path here, so the argument is fixed and a caller on the page side
  // cannot choose one. ExportProfile, ExportLogs and ExportNetworkExitDiagnostics follow the same
  // rule.
  Result<GUIProfile> ImportProfile() override { return app_->ImportProfile(""); }
  Result<std::string> ExportProfile(const std::string& id) override { return app_->ExportProfile(id, ""); }
  Result<std::string> ExportLogs() override { return app_->ExportLogs(""); }
  Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& request) override {
    return app_->EnrollProfile(request);
  }
  Result<GUIConnectionImport> OpenConnectionFile() override { return app_->OpenConnectionFile(); }
  Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces() override { return app_->ListPhysicalInterfaces(); }
  Result<std::string> LANPairPublicKey() override { return app_->LANPairPublicKey(); }
  std::pair<GUIGatewayReportResult, Error> ReportGatewayRoutes(const GUIProfile& profile) override {
    return app_->ReportGatewayRoutes(profile);
  }
  std::pair<GUIGatewayReportResult, Error> ListGatewayRoutes(const GUIProfile& profile) override {
    return app_->ListGatewayRoutes(profile);
  }
  std::pair<GUIProfile, Error> StopLocalLANGateway(const std::string& profile_id) override {
    return app_->StopLocalLANGateway(profile_id);
  }
  GUIWindowActivityState GetWindowActivityState() override { return activity_->GetWindowActivityState(); }
  std::vector<GUILogEntry> GetRecentLogs() override { return app_->GetRecentLogs(); }
  // Goes to the same object that answers GetWindowActivityState and ConsumeWindowNavigation, so
  // all three calls work on one shared activity state.
  void ReportFrontendActivity(const GUIFrontendActivity& activity) override {
    activity_->ReportFrontendActivity(activity);
  }
  std::string ConsumeWindowNavigation() override { return activity_->ConsumeWindowNavigation(); }
  NetworkExitSnapshot GetNetworkExitSnapshot() override { return app_->GetNetworkExitSnapshot(); }
  ternwick::exitcheck::NetworkExitInfo GetNetworkExitInfo() override { return app_->GetNetworkExitInfo(); }
  ternwick::exitcheck::NetworkExitInfo CheckNetworkExit() override { return app_->CheckNetworkExit(); }
  void SetMenuBarLanguage(const std::string& tag) override { language_->SetMenuBarLanguage(tag); }
  Result<NetworkExitIdentityInfo> GetNetworkExitIdentity() override { return app_->GetNetworkExitIdentity(); }
  Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest& request) override {
    return app_->LoginNetworkExit(request);
  }
  Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity() override { return app_->RefreshNetworkExitIdentity(); }
  Error LogoutNetworkExit() override { return app_->LogoutNetworkExit(); }
  Result<std::string> StartNetworkExit(const std::string& scope, bool resume_on_launch) override {
    return app_->StartNetworkExit(scope, resume_on_launch);
  }
  Error StopNetworkExit() override { return app_->StopNetworkExit(); }
  Error SetNetworkExitIPv6(bool enabled) override { return app_->SetNetworkExitIPv6(enabled); }
  Error SetNetworkExitResumeOnLaunch(bool enabled) override { return app_->SetNetworkExitResumeOnLaunch(enabled); }
  Result<std::string> ExportNetworkExitDiagnostics() override { return app_->ExportNetworkExitDiagnostics(""); }

 private:
  // The const applies to the pointers and not to the objects: they cannot be reset after
  // construction, yet non-const methods can still be called through them. Shared ownership keeps
  // all four objects alive for as long as the controller exists.
  const std::shared_ptr<GUIApp> app_;
  const std::shared_ptr<GUIWindowActivity> activity_;
  const std::shared_ptr<GUIQuit> quit_;
  const std::shared_ptr<GUIMenuBarLanguage> language_;
};

}  // namespace

// Returns the interface type, so callers do not depend on the concrete class. Moving the arguments
// on avoids extra reference count changes; a caller that passes a copy keeps its own reference.
std::shared_ptr<GUIPageController> NewGUIAppPageController(std::shared_ptr<GUIApp> app,
                                                           std::shared_ptr<GUIWindowActivity> activity,
                                                           std::shared_ptr<GUIQuit> quit,
                                                           std::shared_ptr<GUIMenuBarLanguage> language) {
  return std::make_shared<GUIAppPageController>(std::move(app), std::move(activity), std::move(quit),
                                                std::move(language));
}

}  // namespace velora
