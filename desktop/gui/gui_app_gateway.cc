// The LAN gateway's report and list actions of the desktop controller: with the saved
// profile and its saved device password, while the VPN is disconnected, against the
// gateway's control API (or route sync's when the gateway names none).
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_session_config.h"
#include "desktop/network/gateway/gateway_reports.h"
#include "internal/runtime/strings.h"

namespace velora {

std::pair<GUIGatewayReportResult, Error> GUIApp::guiGatewayReports(const GUIProfile& profile, bool list) {
  std::lock_guard<std::mutex> request_lock(requestMu_);
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (closed_) return {{}, Error::New("GUI controller is shut down")};
  }
  if (Error err = requireProfileEditing()) return {{}, err};
  Result<GUIProfile> saved = profileStore_->Get(TrimmedString(profile.ID));
  if (!saved.ok()) return {{}, Error::New("save the registered device profile before querying or reporting routes")};
  Result<std::string> password = credentials_->Get(guiCredentialKey(*saved));
  if (!password.ok() || password->empty()) {
    return {{}, Error::New("saved device credentials are required; connect once with remember password enabled")};
  }
  Result<Config> config = configFromGUIProfile(*password, *saved);
  if (!config.ok()) return {{}, Error::New("saved gateway configuration is invalid; check the advanced settings")};
  gatewayReportOptions options;
  options.ControlURL = configuredGatewayControlURL(*config);
  if (options.ControlURL.empty()) {
    return {{}, Error::New("save a gateway control API address before querying or reporting routes")};
  }
  options.transport = gatewayTransport_;
  return gatewayReports(Context::Background(), *config, options, list);
}

std::pair<GUIGatewayReportResult, Error> GUIApp::ReportGatewayRoutes(const GUIProfile& profile) {
  return guiGatewayReports(profile, false);
}

std::pair<GUIGatewayReportResult, Error> GUIApp::ListGatewayRoutes(const GUIProfile& profile) {
  return guiGatewayReports(profile, true);
}

}  // namespace velora
