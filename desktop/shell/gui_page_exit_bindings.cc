// The network exit's page methods: the capability check, sign-in, identity refresh, sign-out, start and stop,
// its two settings and the diagnostics export.
#include "desktop/shell/gui_page_bindings.h"

#include <nlohmann/json.hpp>

#include "desktop/shell/gui_page_json.h"
#include "ternwick/exit/codes.h"

namespace velora {
namespace {

// Shared by the three methods that answer with an identity: an error passes through unchanged and
// becomes the rejection, otherwise the record is encoded.
Result<GUIJson> identityResult(Result<NetworkExitIdentityInfo> info) {
  if (!info.ok()) return info.error();
  return NetworkExitIdentityInfoToJSON(*info);
}

// For operations that return nothing but an error. A default GUIJson is null, so success reaches
// the page as "null".
Result<GUIJson> done(const Error& err) {
  if (err) return err;
  return GUIJson();
}

}  // namespace

// Each lambda holds its own copy of the shared_ptr, so the controller lives at least as long as
// the bridge keeps these bindings.
void BindNetworkExitPage(PageBridge& bridge, std::shared_ptr<GUIPageController> c) {
  bridge.Bind("GetNetworkExitInfo", [c](const GUIJson&) -> Result<GUIJson> {
    return GUIJson::parse(c->GetNetworkExitInfo().MarshalJSON());
  });
  // There is no error path: a failed probe is described by the code inside the record, and the
  // page sees a resolved call.
  bridge.Bind("CheckNetworkExit", [c](const GUIJson&) -> Result<GUIJson> {
    return GUIJson::parse(c->CheckNetworkExit().MarshalJSON());
  });
  bridge.Bind("GetNetworkExitIdentity", [c](const GUIJson&) { return identityResult(c->GetNetworkExitIdentity()); });
  // Decoding has two stages, first that argument 0 is an object and then its fields. Either
  // failure returns before the controller is called, so no sign-in starts with half-read
  // credentials.
  bridge.Bind("LoginNetworkExit", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIJson> doc = PageObjectArg(args, 0);
    if (!doc.ok()) return doc.error();
    Result<NetworkExitLoginRequest> request = NetworkExitLoginRequestFromJSON(*doc);
    if (!request.ok()) return request.error();
    return identityResult(c->LoginNetworkExit(*request));
  });
  bridge.Bind("RefreshNetworkExitIdentity",
              [c](const GUIJson&) { return identityResult(c->RefreshNetworkExitIdentity()); });
  bridge.Bind("LogoutNetworkExit", [c](const GUIJson&) { return done(c->LogoutNetworkExit()); });
  // Both arguments are decoded before the start, so a bad flag cannot leave an exit running. The
  // string the controller returns goes back to the page as it is.
  bridge.Bind("StartNetworkExit", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> scope = PageStringArg(args, 0);
    if (!scope.ok()) return scope.error();
    Result<bool> resume = PageBoolArg(args, 1);
    if (!resume.ok()) return resume.error();
    Result<std::string> run = c->StartNetworkExit(*scope, *resume);
    if (!run.ok()) return run.error();
    return GUIJson(*run);
  });
  bridge.Bind("StopNetworkExit", [c](const GUIJson&) { return done(c->StopNetworkExit()); });
  bridge.Bind("SetNetworkExitIPv6", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<bool> enabled = PageBoolArg(args, 0);
    if (!enabled.ok()) return enabled.error();
    return done(c->SetNetworkExitIPv6(*enabled));
  });
  bridge.Bind("SetNetworkExitResumeOnLaunch", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<bool> enabled = PageBoolArg(args, 0);
    if (!enabled.ok()) return enabled.error();
    return done(c->SetNetworkExitResumeOnLaunch(*enabled));
  });
  // The page never names the file: the desktop's save dialog chooses it.
  bridge.Bind("ExportNetworkExitDiagnostics", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> path = PageStringArg(args, 0);
    if (!path.ok()) return path.error();
    // The argument must still be a string, but just the empty one is accepted: [""] goes on to the
    // export, while ["/etc/cron.d/x"] is rejected with invalid_options before any dialog opens.
    if (!path->empty()) return ternwick::exit::CodeError(ternwick::exit::kInvalidOptions);
    Result<std::string> written = c->ExportNetworkExitDiagnostics();
    if (!written.ok()) return written.error();
    return GUIJson(*written);
  });
}

}  // namespace velora
