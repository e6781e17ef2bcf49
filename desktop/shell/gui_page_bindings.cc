/*
 * Binds method names that the page can call to typed controller calls, with JSON on both sides. A
 * handler decodes the arguments it needs, returns a decoding error before the controller is
 * touched, then makes the call and encodes the outcome as JSON or as an error. The small helpers
 * above BindGUIPage hold the shared parts of that path. The bound names, argument positions and
 * JSON keys form the contract with the page, so changing one here means changing the page too.
 */
#include "desktop/shell/gui_page_bindings.h"

#include <nlohmann/json.hpp>

#include "desktop/shell/gui_page_json.h"

namespace velora {

namespace {

using Controller = std::shared_ptr<GUIPageController>;

// Result<T> to Result<GUIJson> through `encode`.
template <class T, class Encode>
Result<GUIJson> encoded(Result<T> result, Encode encode) {
  // The error leaves first because the value may be dereferenced only when the result is ok;
  // `encode` therefore never sees a failed result.
  if (!result.ok()) return result.error();
  return GUIJson(encode(*result));
}

// For calls that yield only success or failure. An Error that tests true is a failure; otherwise
// the page gets a default GUIJson, which is null in nlohmann::json.
Result<GUIJson> nothing(const Error& err) {
  if (err) return err;
  return GUIJson();
}

GUIJson profilesToJSON(const std::vector<GUIProfile>& profiles) {
  // Starting from an explicit array makes an empty vector encode as [] and not as null, so the
  // page can loop over the reply without a special case. The log and interface lists do the same.
  GUIJson list = GUIJson::array();
  for (const GUIProfile& p : profiles) list.push_back(GUIProfileToJSON(p));
  return list;
}

GUIJson logsToJSON(const std::vector<GUILogEntry>& entries) {
  GUIJson list = GUIJson::array();
  for (const GUILogEntry& e : entries) list.push_back(GUILogEntryToJSON(e));
  return list;
}

GUIJson interfacesToJSON(const std::vector<GUIPhysicalInterface>& entries) {
  GUIJson list = GUIJson::array();
  for (const GUIPhysicalInterface& e : entries) {
    // A braced list of pairs that each start with a string becomes a JSON object in
    // nlohmann::json, so each interface is one object with these six keys.
    list.push_back(GUIJson{{"name", e.Name},       {"serviceName", e.ServiceName}, {"ipAddress", e.IPAddress},
                           {"gateway", e.Gateway}, {"available", e.Available},     {"automatic", e.Automatic}});
  }
  return list;
}

// Gives plain strings the function shape that `encoded` expects, for calls whose result is a
// string.
GUIJson text(const std::string& s) { return GUIJson(s); }

// The object argument at `index` decoded by `decode`.
template <class Decode>
auto objectArg(const GUIJson& args, size_t index, Decode decode) -> decltype(decode(args)) {
  // The return type is whatever `decode` returns, so that type must also be constructible from an
  // error. That way a bad argument and a failed decode reach the caller in the same form, and one
  // ok() test covers both.
  Result<GUIJson> doc = PageObjectArg(args, index);
  if (!doc.ok()) return doc.error();
  return decode(*doc);
}

// A gateway report or list. One that failed part way is refused with its error, whose
// text says how many reports were confirmed and not rolled back, so the page asks for
// the list before it retries.
PageMethod gatewayReports(const Controller& c, bool list) {
  // The controller is captured by value because the handler outlives this function and its
  // reference parameter. `list` is fixed at binding time, so one body serves two page methods.
  return [c, list](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIProfile> profile = objectArg(args, 0, GUIProfileFromJSON);
    if (!profile.ok()) return profile.error();
    // Both branches must return the same pair type for the conditional to compile. Only the chosen
    // call runs.
    auto [result, err] = list ? c->ListGatewayRoutes(*profile) : c->ReportGatewayRoutes(*profile);
    if (err) return err;
    return GUIJson(gatewayReportResultJSON(result));
  };
}

}  // namespace

// Each handler bound here holds its own shared reference, so the controller lives at least as long
// as the bridge keeps the handlers. The pointer is used without a null test and must be set.
void BindGUIPage(PageBridge& bridge, std::shared_ptr<GUIPageController> c) {
  // GetState returns a plain value and has no error to pass on, so this skips `encoded`. The
  // explicit return type turns the JSON into the Result that a handler has to return.
  bridge.Bind("GetState", [c](const GUIJson&) -> Result<GUIJson> { return GUIStateToJSON(c->GetState()); });
  bridge.Bind("GetRuntimeInfo",
              [c](const GUIJson&) -> Result<GUIJson> { return GUIRuntimeInfoToJSON(c->GetRuntimeInfo()); });
  bridge.Bind("LoadProfile", [c](const GUIJson&) { return encoded(c->LoadProfile(), GUIProfileToJSON); });
  bridge.Bind("GetProfile", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> id = PageStringArg(args, 0);
    if (!id.ok()) return id.error();
    return encoded(c->GetProfile(*id), GUIProfileToJSON);
  });
  bridge.Bind("ListProfiles", [c](const GUIJson&) { return encoded(c->ListProfiles(), profilesToJSON); });
  bridge.Bind("SaveProfile", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIProfile> profile = objectArg(args, 0, GUIProfileFromJSON);
    if (!profile.ok()) return profile.error();
    // The reply is the profile that SaveProfile returned, not the one the page sent, so the page
    // should carry on with the reply.
    return encoded(c->SaveProfile(*profile), GUIProfileToJSON);
  });
  bridge.Bind("DeleteProfile", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> id = PageStringArg(args, 0);
    if (!id.ok()) return id.error();
    return nothing(c->DeleteProfile(*id));
  });
  bridge.Bind("Connect", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIConnectRequest> request = objectArg(args, 0, GUIConnectRequestFromJSON);
    if (!request.ok()) return request.error();
    return nothing(c->Connect(*request));
  });
  bridge.Bind("Disconnect", [c](const GUIJson&) { return nothing(c->Disconnect()); });
  bridge.Bind("RepairNetwork", [c](const GUIJson& args) -> Result<GUIJson> {
    // If the flag cannot be read the call ends here, so a repair never runs with a guessed mode.
    Result<bool> dry_run = PageBoolArg(args, 0);
    if (!dry_run.ok()) return dry_run.error();
    auto [result, err] = c->RepairNetwork(*dry_run);
    // The page gets either the error or the result, not both: on an error the repair result is
    // dropped.
    if (err) return err;
    return GUIRepairResultToJSON(result);
  });
  bridge.Bind("Quit", [c](const GUIJson&) { return nothing(c->Quit()); });
  // Paths sent by the page are ignored on purpose: the program asks with its own dialog.
  bridge.Bind("ImportProfile", [c](const GUIJson&) { return encoded(c->ImportProfile(), GUIProfileToJSON); });
  // Only argument 0 is read. For ["p1", "x"] the controller is asked to export "p1" and "x" is
  // never looked at.
  bridge.Bind("ExportProfile", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> id = PageStringArg(args, 0);
    if (!id.ok()) return id.error();
    return encoded(c->ExportProfile(*id), text);
  });
  bridge.Bind("ExportLogs", [c](const GUIJson&) { return encoded(c->ExportLogs(), text); });
  bridge.Bind("EnrollProfile", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIEnrollmentRequest> request = objectArg(args, 0, GUIEnrollmentRequestFromJSON);
    if (!request.ok()) return request.error();
    return encoded(c->EnrollProfile(*request), GUIEnrollmentResultToJSON);
  });
  bridge.Bind("OpenConnectionFile",
              [c](const GUIJson&) { return encoded(c->OpenConnectionFile(), GUIConnectionImportToJSON); });
  bridge.Bind("GetWindowActivityState", [c](const GUIJson&) -> Result<GUIJson> {
    return GUIWindowActivityStateToJSON(c->GetWindowActivityState());
  });
  bridge.Bind("GetRecentLogs", [c](const GUIJson&) -> Result<GUIJson> { return logsToJSON(c->GetRecentLogs()); });
  bridge.Bind("ReportFrontendActivity", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<GUIFrontendActivity> activity = objectArg(args, 0, GUIFrontendActivityFromJSON);
    if (!activity.ok()) return activity.error();
    // The controller call returns nothing, so a null reply tells the page only that the argument
    // was decoded and handed over.
    c->ReportFrontendActivity(*activity);
    return GUIJson();
  });
  bridge.Bind("ConsumeWindowNavigation",
              [c](const GUIJson&) -> Result<GUIJson> { return GUIJson(c->ConsumeWindowNavigation()); });
  bridge.Bind("SetMenuBarLanguage", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> tag = PageStringArg(args, 0);
    if (!tag.ok()) return tag.error();
    c->SetMenuBarLanguage(*tag);
    return GUIJson();
  });
  bridge.Bind("ListPhysicalInterfaces",
              [c](const GUIJson&) { return encoded(c->ListPhysicalInterfaces(), interfacesToJSON); });
  bridge.Bind("LANPairPublicKey", [c](const GUIJson&) { return encoded(c->LANPairPublicKey(), text); });
  // The flag picks the call: false reports routes, true lists them. Swapping the two would still
  // compile.
  bridge.Bind("ReportGatewayRoutes", gatewayReports(c, false));
  bridge.Bind("ListGatewayRoutes", gatewayReports(c, true));
  bridge.Bind("StopLocalLANGateway", [c](const GUIJson& args) -> Result<GUIJson> {
    Result<std::string> id = PageStringArg(args, 0);
    if (!id.ok()) return id.error();
    auto [profile, err] = c->StopLocalLANGateway(*id);
    if (err) return err;
    return GUIProfileToJSON(profile);
  });
  bridge.Bind("GetNetworkExitSnapshot", [c](const GUIJson&) -> Result<GUIJson> {
    return NetworkExitSnapshotToJSON(c->GetNetworkExitSnapshot());
  });
  // Adds further handlers to the same bridge with the same controller, so their names share one
  // set with those bound above.
  BindNetworkExitPage(bridge, c);
}

}  // namespace velora
