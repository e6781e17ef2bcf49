// Calls from the page as arbitrary bytes: the whole input read as a web message of the
// page, and "<method>\n<argument JSON>" through the bound page contract with a controller
// that does nothing, so that the message reader and every argument decoder and result
// encoder of the contract see hostile input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/shell/gui_page_bindings.h"

namespace {

using namespace velora;

// Answers the whole controller interface without touching network, files or stored state. Most
// methods return empty values and successful results, so a call gets past the controller and its
// result still has to be encoded. A few hand part of their argument back, which puts text from the
// input into the answer as well. A method added to GUIPageController as pure virtual needs an
// override here before this builds.
class InertController final : public GUIPageController {
 public:
  GUIState GetState() override { return {}; }
  GUIRuntimeInfo GetRuntimeInfo() override { return {}; }
  Result<GUIProfile> LoadProfile() override { return GUIProfile{}; }
  Result<GUIProfile> GetProfile(const std::string&) override { return GUIProfile{}; }
  Result<std::vector<GUIProfile>> ListProfiles() override { return std::vector<GUIProfile>{}; }
  // Returns the profile it was given, so fields decoded from the input are encoded again instead
  // of a default profile.
  Result<GUIProfile> SaveProfile(const GUIProfile& profile) override { return profile; }
  Error DeleteProfile(const std::string&) override { return Error(); }
  Error Connect(const GUIConnectRequest&) override { return Error(); }
  Error Disconnect() override { return Error(); }
  // Carries the caller's `dry_run` into the result, so both values of the flag can reach the
  // encoder.
  std::pair<GUIRepairResult, Error> RepairNetwork(bool dry_run) override { return {GUIRepairResult{true, dry_run, "", {}}, Error()}; }
  Error Quit() override { return Error(); }
  Result<GUIProfile> ImportProfile() override { return GUIProfile{}; }
  Result<std::string> ExportProfile(const std::string& id) override { return id; }
  Result<std::string> ExportLogs() override { return std::string(); }
  Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& r) override {
    GUIEnrollmentResult result;
    // Copies the requested name into the result, giving the encoder arbitrary text rather than an
    // empty string.
    result.deviceID = r.name;
    return result;
  }
  Result<GUIConnectionImport> OpenConnectionFile() override { return GUIConnectionImport{}; }
  GUIWindowActivityState GetWindowActivityState() override { return {}; }
  std::vector<GUILogEntry> GetRecentLogs() override { return {}; }
  void ReportFrontendActivity(const GUIFrontendActivity&) override {}
  std::string ConsumeWindowNavigation() override { return {}; }
  NetworkExitSnapshot GetNetworkExitSnapshot() override { return {}; }
  ternwick::exitcheck::NetworkExitInfo GetNetworkExitInfo() override { return {}; }
  ternwick::exitcheck::NetworkExitInfo CheckNetworkExit() override { return {}; }
  void SetMenuBarLanguage(const std::string&) override {}
  Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces() override { return std::vector<GUIPhysicalInterface>{}; }
  Result<std::string> LANPairPublicKey() override { return std::string(); }
  Result<NetworkExitIdentityInfo> GetNetworkExitIdentity() override { return NetworkExitIdentityInfo{}; }
  Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest&) override {
    return NetworkExitIdentityInfo{};
  }
  Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity() override { return NetworkExitIdentityInfo{}; }
  Error LogoutNetworkExit() override { return Error(); }
  Result<std::string> StartNetworkExit(const std::string& scope, bool) override { return scope; }
  Error StopNetworkExit() override { return Error(); }
  Error SetNetworkExitIPv6(bool) override { return Error(); }
  Error SetNetworkExitResumeOnLaunch(bool) override { return Error(); }
  Result<std::string> ExportNetworkExitDiagnostics() override { return std::string(); }
  std::pair<GUIGatewayReportResult, Error> ReportGatewayRoutes(const GUIProfile&) override { return {}; }
  std::pair<GUIGatewayReportResult, Error> ListGatewayRoutes(const GUIProfile&) override { return {}; }
  std::pair<GUIProfile, Error> StopLocalLANGateway(const std::string&) override { return {}; }
};

// Built on first use and shared by later inputs, so binding is paid for once. Sharing carries
// nothing from one input to the next, since the controller keeps no state and Call is const. The
// object is never deleted: the static pointer keeps it reachable, and no destructor runs at exit.
const PageBridge& bridge() {
  static const PageBridge* b = [] {
    auto* made = new PageBridge();
    BindGUIPage(*made, std::make_shared<InertController>());
    return made;
  }();
  return *b;
}

}  // namespace

// Runs once per input. Refused messages and failed calls are ordinary outcomes whose results are
// dropped; a crash, a sanitizer report or an escaping exception is what counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes have no terminating zero, so the length must travel with the pointer.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ParsePageCallMessage(input);
  // Splits at the first newline only: "Echo\n[1]" gives method "Echo" and arguments "[1]", and
  // later newlines stay in the argument text.
  const size_t split = input.find('\n');
  // Without a newline there is no method name to split off; the message reader has already seen
  // the input by then.
  if (split == std::string_view::npos) return 0;
  (void)bridge().Call(input.substr(0, split), input.substr(split + 1));
  return 0;
}
