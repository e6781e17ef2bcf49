/*
 * Drives the page contract through a real PageBridge with a recording fake behind it. One table
 * row gives a method name, the JSON arguments, the call the controller must log and a piece of the
 * expected payload; the first two tests walk the same table, once with success and once with every
 * fallible operation failing. The other tests feed undecodable arguments and a half-finished
 * gateway report. All of them go through BindGUIPage, so that one call must also bind the network
 * exit's methods.
 */
#include "desktop/shell/gui_page_bindings.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace velora {
namespace {

// Records every operation with its decoded arguments; fails every operation that can
// fail when `fail` is set.
class RecordingController : public GUIPageController {
 public:
  // One line per operation that reached the controller: the method name followed by the decoded
  // arguments, separated by spaces. The tests compare these lines as exact text, so a changed
  // format here needs the same change in kCases.
  std::vector<std::string> calls;
  // Empty by default, which means success. Tests keep their shared_ptr to the controller after
  // binding and may change this between calls; the next operation sees the new value.
  Error fail;

  // Has no error result, so it logs directly instead of going through step() and ignores `fail`.
  // Its table row must therefore have canFail false.
  GUIState GetState() override {
    calls.push_back("GetState");
    GUIState s;
    s.Status = "connected";
    return s;
  }
  GUIRuntimeInfo GetRuntimeInfo() override {
    calls.push_back("GetRuntimeInfo");
    return {"linux", "1.2.31"};
  }
  Result<GUIProfile> LoadProfile() override { return profile("LoadProfile"); }
  Result<GUIProfile> GetProfile(const std::string& id) override { return profile("GetProfile " + id); }
  // Logs before it looks at `fail`, the same order step() keeps. The empty vector on success
  // checks that no profiles reach the page as [] and not as null.
  Result<std::vector<GUIProfile>> ListProfiles() override {
    calls.push_back("ListProfiles");
    if (fail) return fail;
    return std::vector<GUIProfile>{};
  }
  // The answer comes from profile() and has the name Office whatever was saved. Saving Home logs
  // "SaveProfile Home" but returns Office, which is why the table row looks just for the "name"
  // key.
  Result<GUIProfile> SaveProfile(const GUIProfile& p) override { return profile("SaveProfile " + p.Name); }
  Error DeleteProfile(const std::string& id) override { return step("DeleteProfile " + id); }
  // Takes the name from the nested profile. The table row also has a top-level "name":"spread", so
  // logging "Connect Office pw remember" proves that the decoder did not pick up the spread key.
  Error Connect(const GUIConnectRequest& r) override {
    return step("Connect " + r.profile.Name + " " + r.password + " " + (r.rememberPassword ? "remember" : "forget"));
  }
  Error Disconnect() override { return step("Disconnect"); }
  // Returns a filled result even when `fail` is set. The failure test still expects a rejection
  // with the error text, so the binding has to look at the error before it encodes the result.
  std::pair<GUIRepairResult, Error> RepairNetwork(bool dry_run) override {
    Error err = step(std::string("RepairNetwork ") + (dry_run ? "preview" : "repair"));
    return {GUIRepairResult{true, dry_run, "ok", std::nullopt}, err};
  }
  Error Quit() override { return step("Quit"); }
  Result<GUIProfile> ImportProfile() override { return profile("ImportProfile"); }
  Result<std::string> ExportProfile(const std::string& id) override { return path("ExportProfile " + id); }
  Result<std::string> ExportLogs() override { return path("ExportLogs"); }
  // The port is logged as a number turned back into text, so 443 must have been decoded as an
  // integer. The unknown key "extra" in the table row must not cause an error.
  Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& r) override {
    Error err = step("EnrollProfile " + r.controlURL + " " + std::to_string(r.port));
    if (err) return err;
    return GUIEnrollmentResult{{}, "dev-1", "10.0.0.7", "member"};
  }
  Result<GUIConnectionImport> OpenConnectionFile() override {
    if (Error err = step("OpenConnectionFile")) return err;
    return GUIConnectionImport{};
  }
  GUIWindowActivityState GetWindowActivityState() override {
    calls.push_back("GetWindowActivityState");
    return {false, 3, 2, "suspended"};
  }
  // The markup in the message is deliberate input: the row expects <b>line</b> unchanged in the
  // payload, so an encoder that escaped angle brackets would fail here. The adapter name and the
  // account label check the same.
  std::vector<GUILogEntry> GetRecentLogs() override {
    calls.push_back("GetRecentLogs");
    return {GUILogEntry{1, "t", "info", "<b>line</b>"}};
  }
  // Logs two of the decoded counters, state reads first. With stateReads 4 and logRenders 5 the
  // line ends in "4 5", so swapped fields would show.
  void ReportFrontendActivity(const GUIFrontendActivity& a) override {
    calls.push_back("ReportFrontendActivity " + std::to_string(a.StateReads) + " " + std::to_string(a.LogRenders));
  }
  std::string ConsumeWindowNavigation() override {
    calls.push_back("ConsumeWindowNavigation");
    return "";
  }
  NetworkExitSnapshot GetNetworkExitSnapshot() override {
    calls.push_back("GetNetworkExitSnapshot");
    return placeholderNetworkExitSnapshot();
  }
  // A default record is enough, because the row checks the encoded form: "platform" must be
  // followed directly by "scope", which pins the key order as well as the value.
  ternwick::exitcheck::NetworkExitInfo GetNetworkExitInfo() override {
    calls.push_back("GetNetworkExitInfo");
    return {};
  }
  // A probe that finds no usable network is reported inside the record's Code, not as an error.
  // The call must still resolve, hence canFail false in its row.
  ternwick::exitcheck::NetworkExitInfo CheckNetworkExit() override {
    calls.push_back("CheckNetworkExit");
    ternwick::exitcheck::NetworkExitInfo probed;
    probed.Code = "physical_network_unavailable";
    return probed;
  }
  void SetMenuBarLanguage(const std::string& tag) override { calls.push_back("SetMenuBarLanguage " + tag); }
  Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces() override {
    if (Error err = step("ListPhysicalInterfaces")) return err;
    return std::vector<GUIPhysicalInterface>{{"eth0", "<b>Ethernet</b>", "192.168.1.20", "192.168.1.1", true, true}};
  }
  // 43 letters and one "=" make 44 characters, the length base64 gives for 32 bytes. The row
  // expects the same text back as a JSON string.
  Result<std::string> LANPairPublicKey() override {
    if (Error err = step("LANPairPublicKey")) return err;
    return std::string(43, 'A') + "=";
  }
  Result<NetworkExitIdentityInfo> GetNetworkExitIdentity() override { return identity("GetNetworkExitIdentity"); }
  // Logs all four decoded fields in a fixed order, so a binding that mixed up two of them would
  // produce a different line. The row's extra key "x" must be ignored.
  Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest& r) override {
    return identity("LoginNetworkExit " + r.APIBase + " " + r.Account + " " + r.Password + " " + r.DeviceName);
  }
  Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity() override {
    return identity("RefreshNetworkExitIdentity");
  }
  Error LogoutNetworkExit() override { return step("LogoutNetworkExit"); }
  // The flag becomes a word, "resume" for true and "once" for false, so the second argument is
  // visible in the log. The answer is a plain string of 32 characters, which the binding must
  // encode with quotes.
  Result<std::string> StartNetworkExit(const std::string& scope, bool resume) override {
    if (Error err = step("StartNetworkExit " + scope + (resume ? " resume" : " once"))) return err;
    return std::string(32, 'e');
  }
  Error StopNetworkExit() override { return step("StopNetworkExit"); }
  Error SetNetworkExitIPv6(bool on) override { return step(std::string("SetNetworkExitIPv6 ") + (on ? "on" : "off")); }
  Error SetNetworkExitResumeOnLaunch(bool on) override {
    return step(std::string("SetNetworkExitResumeOnLaunch ") + (on ? "on" : "off"));
  }
  Result<std::string> ExportNetworkExitDiagnostics() override {
    if (Error err = step("ExportNetworkExitDiagnostics")) return err;
    return std::string("/chosen/network-exit-diagnostics.json");
  }
  // This and ListGatewayRoutes differ in the Operation they answer with, "report" against
  // "reports", so the payload shows which of the two was called.
  std::pair<GUIGatewayReportResult, Error> ReportGatewayRoutes(const GUIProfile& p) override {
    return report("ReportGatewayRoutes " + p.Name, "report");
  }
  std::pair<GUIGatewayReportResult, Error> ListGatewayRoutes(const GUIProfile& p) override {
    return report("ListGatewayRoutes " + p.Name, "reports");
  }
  // Hands back the profile with its ID even beside an error, as the interface allows. Like the
  // other pair results, the page must then get the error alone.
  std::pair<GUIProfile, Error> StopLocalLANGateway(const std::string& id) override {
    Error err = step("StopLocalLANGateway " + id);
    GUIProfile p;
    p.ID = id;
    return {p, err};
  }
  // What the next report or list answers besides its error (one confirmed route).
  GUIGatewayReportResult confirmed;

 private:
  // Logs first and fails second, so an operation that fails still counts as having reached the
  // controller. An empty `fail` converts to false, and callers go on to build their result.
  Error step(std::string call) {
    calls.push_back(std::move(call));
    return fail;
  }
  Result<GUIProfile> profile(std::string call) {
    if (Error err = step(std::move(call))) return err;
    GUIProfile p;
    p.ID = "p1";
    p.Name = "Office";
    return p;
  }
  Result<NetworkExitIdentityInfo> identity(std::string call) {
    if (Error err = step(std::move(call))) return err;
    NetworkExitIdentityInfo info;
    info.SignedIn = true;
    info.AccountLabel = "<b>alice</b>";
    return info;
  }
  // Copies `confirmed` into the answer whether or not `fail` is set, which lets a test combine
  // confirmed routes with an error. Operation is overwritten on the copy, so the same `confirmed`
  // serves both gateway methods.
  std::pair<GUIGatewayReportResult, Error> report(std::string call, const std::string& operation) {
    Error err = step(std::move(call));
    GUIGatewayReportResult r = confirmed;
    r.Operation = operation;
    return {r, err};
  }
  Result<std::string> path(std::string call) {
    if (Error err = step(std::move(call))) return err;
    return std::string("/tmp/out.json");
  }
};

// A row is used by two tests. `args` is the raw text of the JSON argument array, `call` must match
// the logged line exactly, and `resultKey` is searched for as a substring of the payload, so its
// quotes and spacing must match the encoder's output.
struct Case {
  const char* method;
  const char* args;
  const char* call;     // what the controller saw
  bool canFail;         // whether the operation has an error result
  const char* resultKey;  // a key or text the JSON result holds ("" for no check)
};

// Every bound method, with the page's arguments as the page sends them.
const Case kCases[] = {
    {"GetState", "[]", "GetState", false, "\"status\":\"connected\""},
    {"GetRuntimeInfo", "[]", "GetRuntimeInfo", false, "\"platform\":\"linux\""},
    {"LoadProfile", "[]", "LoadProfile", true, "\"name\":\"Office\""},
    {"GetProfile", R"(["p1"])", "GetProfile p1", true, "\"id\":\"p1\""},
    {"ListProfiles", "[]", "ListProfiles", true, "[]"},
    {"SaveProfile", R"([{"name":"Home","server":"vpn.example.com"}])", "SaveProfile Home", true, "\"name\""},
    {"DeleteProfile", R"(["p1"])", "DeleteProfile p1", true, "null"},
    {"Connect", R"([{"name":"spread","profile":{"name":"Office"},"password":"pw","rememberPassword":true}])",
     "Connect Office pw remember", true, "null"},
    {"Disconnect", "[]", "Disconnect", true, "null"},
    {"RepairNetwork", "[true]", "RepairNetwork preview", true, "\"dryRun\":true"},
    {"Quit", "[]", "Quit", true, "null"},
    // A path from the page never reaches the controller.
    {"ImportProfile", R"(["/etc/shadow"])", "ImportProfile", true, "\"id\":\"p1\""},
    {"ExportProfile", R"(["p1","/root/.bashrc"])", "ExportProfile p1", true, "\"/tmp/out.json\""},
    {"ExportLogs", R"(["/etc/cron.d/x"])", "ExportLogs", true, "\"/tmp/out.json\""},
    {"EnrollProfile", R"([{"controlURL":"https://c.example","port":443,"extra":1}])",
     "EnrollProfile https://c.example 443", true, "\"deviceID\":\"dev-1\""},
    {"OpenConnectionFile", "[]", "OpenConnectionFile", true, "{}"},
    {"GetWindowActivityState", "[]", "GetWindowActivityState", false, "\"nativeStatus\":\"suspended\""},
    {"GetRecentLogs", "[]", "GetRecentLogs", false, "\"message\":\"<b>line</b>\""},
    {"ReportFrontendActivity", R"([{"active":true,"stateReads":4,"logRenders":5}])", "ReportFrontendActivity 4 5",
     false, "null"},
    {"ConsumeWindowNavigation", "[]", "ConsumeWindowNavigation", false, "\"\""},
    {"GetNetworkExitSnapshot", "[]", "GetNetworkExitSnapshot", false, "\"code\":\"unsupported_platform\""},
    {"GetNetworkExitInfo", "[]", "GetNetworkExitInfo", false, "\"platform\":\"windows\",\"scope\""},
    {"CheckNetworkExit", "[]", "CheckNetworkExit", false, "\"code\":\"physical_network_unavailable\""},
    {"SetMenuBarLanguage", R"(["zh-CN"])", "SetMenuBarLanguage zh-CN", false, "null"},
    {"ListPhysicalInterfaces", "[]", "ListPhysicalInterfaces", true, "\"serviceName\":\"<b>Ethernet</b>\""},
    {"LANPairPublicKey", "[]", "LANPairPublicKey", true, "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""},
    {"GetNetworkExitIdentity", "[]", "GetNetworkExitIdentity", true, "\"accountLabel\":\"<b>alice</b>\""},
    {"LoginNetworkExit",
     R"([{"apiBase":"https://a.example","account":"alice","password":"pw","deviceName":"Windows Corvel","x":1}])",
     "LoginNetworkExit https://a.example alice pw Windows Corvel", true, "\"signedIn\":true"},
    {"RefreshNetworkExitIdentity", "[]", "RefreshNetworkExitIdentity", true, "\"schemaVersion\":1"},
    {"LogoutNetworkExit", "[]", "LogoutNetworkExit", true, "null"},
    {"StartNetworkExit", R"(["platform_pool",true])", "StartNetworkExit platform_pool resume", true,
     "\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\""},
    {"StopNetworkExit", "[]", "StopNetworkExit", true, "null"},
    {"SetNetworkExitIPv6", "[true]", "SetNetworkExitIPv6 on", true, "null"},
    {"SetNetworkExitResumeOnLaunch", "[false]", "SetNetworkExitResumeOnLaunch off", true, "null"},
    {"ExportNetworkExitDiagnostics", R"([""])", "ExportNetworkExitDiagnostics", true,
     "\"/chosen/network-exit-diagnostics.json\""},
    // The page sends the profile as shown in its form.
    {"ReportGatewayRoutes", R"([{"id":"p1","name":"Office","extra":1}])", "ReportGatewayRoutes Office", true,
     "\"operation\":\"report\""},
    {"ListGatewayRoutes", R"([{"id":"p1","name":"Office"}])", "ListGatewayRoutes Office", true,
     "\"partial\":false"},
    {"StopLocalLANGateway", R"(["p1"])", "StopLocalLANGateway p1", true, "\"id\":\"p1\""},
};

// Runs each row against a controller that succeeds, then compares the set of rows with the
// bridge's own list of methods. Binding a new method without adding a row makes the last check
// fail.
TEST(GUIPageBindingsTest, EveryBoundMethodReachesItsOperation) {
  auto controller = std::make_shared<RecordingController>();
  PageBridge bridge;
  BindGUIPage(bridge, controller);
  std::set<std::string> covered;
  for (const Case& c : kCases) {
    // Without this the log would still hold the calls of earlier rows, and the comparison with a
    // single expected line below would fail from the second row on.
    controller->calls.clear();
    const PageCallResult got = bridge.Call(c.method, c.args);
    EXPECT_TRUE(got.ok) << c.method << ": " << got.payload;
    EXPECT_NE(got.payload.find(c.resultKey), std::string::npos) << c.method << ": " << got.payload;
    // Compares the whole vector, so an operation called twice, or a second operation called along
    // the way, fails as well as a wrong argument.
    EXPECT_EQ(controller->calls, std::vector<std::string>{c.call}) << c.method;
    covered.insert(c.method);
  }
  // The table covers every bound method.
  const std::vector<std::string> bound = bridge.Methods();
  EXPECT_EQ(std::set<std::string>(bound.begin(), bound.end()), covered);
}

// Every row marked canFail must come back with ok false and the error text as the entire payload,
// with no prefix and no JSON quoting. The arguments are the valid ones from the table, so the
// failure can come from the controller alone.
TEST(GUIPageBindingsTest, FailingOperationsRejectWithTheErrorText) {
  auto controller = std::make_shared<RecordingController>();
  controller->fail = Error::New("GUI controller is shut down");
  PageBridge bridge;
  BindGUIPage(bridge, controller);
  for (const Case& c : kCases) {
    // Operations without an error result ignore `fail` and would resolve normally, so they have
    // nothing to check here.
    if (!c.canFail) continue;
    EXPECT_EQ(bridge.Call(c.method, c.args), (PageCallResult{false, "GUI controller is shut down"})) << c.method;
  }
}

// Each case must be rejected while its arguments are decoded. The messages count arguments from 1,
// so a wrong value at array index 1 of StartNetworkExit is reported as "argument 2".
TEST(GUIPageBindingsTest, BadArgumentsNeverReachTheController) {
  auto controller = std::make_shared<RecordingController>();
  PageBridge bridge;
  BindGUIPage(bridge, controller);
  struct Bad {
    const char* method;
    const char* args;
    const char* want;
  };
  // The two port cases show two decoders: EnrollProfile reports "port is not a whole number",
  // while a gateway profile gives the profile decoder's longer text. The GetState case shows that
  // the argument text must parse even for a method that takes none.
  const Bad cases[] = {
      {"GetProfile", "[1]", "argument 1 is not a string"},
      {"Connect", R"(["x"])", "argument 1 is not a object"},
      {"Connect", R"([{"password":5}])", "password is not a string"},
      {"RepairNetwork", R"(["yes"])", "argument 1 is not a boolean"},
      {"LoginNetworkExit", R"([{"password":["pw"]}])", "password is not a string"},
      {"StartNetworkExit", R"(["platform_pool","yes"])", "argument 2 is not a boolean"},
      {"SetNetworkExitIPv6", R"([1])", "argument 1 is not a boolean"},
      // The page never names the diagnostics file.
      {"ExportNetworkExitDiagnostics", R"(["/etc/cron.d/x"])", "invalid_options"},
      {"EnrollProfile", R"([{"port":"443"}])", "port is not a whole number"},
      {"ReportFrontendActivity", R"([{"stateReads":-1}])", "stateReads is not a whole non-negative number"},
      {"GetState", "{", "GetState: arguments are not a JSON array"},
      {"StopLocalLANGateway", "[7]", "argument 1 is not a string"},
      {"ReportGatewayRoutes", R"(["office"])", "argument 1 is not a object"},
      {"ListGatewayRoutes", R"([{"port":"443"}])",
       "json: cannot unmarshal string into Go struct field GUIProfile.port of type int"},
  };
  for (const Bad& c : cases) {
    EXPECT_EQ(bridge.Call(c.method, c.args), (PageCallResult{false, c.want})) << c.method << " " << c.args;
  }
  // Checked once after the loop. The log is not cleared between cases, so a single call from any
  // of them would still be here.
  EXPECT_TRUE(controller->calls.empty());
}

// A report that stopped part way: the page hears the error, whose text tells how many
// reports were confirmed, not a result that would look complete.
TEST(GUIPageBindingsTest, PartialGatewayReportRejectsWithItsError) {
  // The three fields are set by hand and must agree: one route, a count of 1 and the partial flag.
  // The fake copies them without working any of them out.
  auto controller = std::make_shared<RecordingController>();
  controller->confirmed.Routes.resize(1);
  controller->confirmed.ConfirmedCount = 1;
  controller->confirmed.Partial = true;
  controller->fail = Error::New(
      "gateway route report was rejected; 1 route reports confirmed and not rolled back; the failed request may "
      "have been accepted, so query reports before retrying");
  PageBridge bridge;
  BindGUIPage(bridge, controller);
  // The confirmed route is in the fake's answer, but the payload must equal the error text
  // exactly, so none of the result may leak into it.
  EXPECT_EQ(bridge.Call("ReportGatewayRoutes", R"([{"id":"p1"}])"), (PageCallResult{false, controller->fail.message()}));
  // Clearing just the error leaves `confirmed` in place. The list call now succeeds with the same
  // route and count, which shows how they are encoded.
  controller->fail = Error();
  const PageCallResult listed = bridge.Call("ListGatewayRoutes", R"([{"id":"p1"}])");
  // Stops the test on a rejection, because the payload would then be plain error text and parsing
  // it as JSON would throw.
  ASSERT_TRUE(listed.ok) << listed.payload;
  const nlohmann::json doc = nlohmann::json::parse(listed.payload);
  EXPECT_EQ(doc["operation"], "reports");
  EXPECT_EQ(doc["confirmed_count"], 1);
  EXPECT_EQ(doc["routes"].size(), 1u);
  // Checks that the keys are present and leaves their values open. They must be written even
  // though the test never set them.
  for (const char* key : {"network_changes_applied", "nat_health_verified", "state_note"}) EXPECT_TRUE(doc.contains(key)) << key;
}

}  // namespace
}  // namespace velora
