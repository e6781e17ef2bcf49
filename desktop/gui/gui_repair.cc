#include "desktop/gui/gui_repair.h"

#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_store.h"
#include "desktop/foundation/translator.h"
#include "desktop/tunnel/session/network_recovery.h"
#include "internal/runtime/utf8_path.h"

namespace velora {

const Error errResidualRepairUnavailable = Error::New("residual network repair is not available yet");

namespace {

// The recovery manager over a network manager of the default configuration: the repair
// needs no profile, only the journals of the state folder.
class SystemResidualRepair : public ResidualNetworkRepair {
 public:
  SystemResidualRepair() {
    auto config = std::make_shared<Config>(DefaultConfig());
    // The preview's lines are catalogue texts: render them through the process translator
    // (a log without one would show the bare keys).
    auto log = std::make_shared<TunnelLog>(TunnelLog::Sink{}, TunnelLogLevel::kInfo,
                                           [](std::string_view key) { return GlobalTranslator()->Translate(key); });
    recovery_ = std::make_unique<NetworkRecoveryManager>(config, std::make_shared<NetworkManager>(config), log);
  }
  Result<std::vector<std::string>> Preview() override { return recovery_->PreviewResidualRepair(); }
  Error Repair() override { return recovery_->repairResidualState(true); }

 private:
  std::unique_ptr<NetworkRecoveryManager> recovery_;
};

}  // namespace

std::shared_ptr<ResidualNetworkRepair> defaultResidualNetworkRepair() {
  return std::make_shared<SystemResidualRepair>();
}

std::pair<GUIRepairResult, Error> runGUIRepair(ResidualNetworkRepair& repair, bool dry_run,
                                               const std::string& state_dir) {
  GUIRepairResult result;
  result.dryRun = dry_run;
  Result<std::vector<std::string>> actions = repair.Preview();
  if (!actions.ok()) return {result, actions.error()};
  result.actions = *actions;
  if (dry_run) {
    result.success = true;
    result.message = "Network repair preview completed";
    return {result, Error()};
  }
  if (Error err = markStartupRecoveryRequired(state_dir)) return {result, err};
  if (Error err = repair.Repair()) return {result, err};
  const std::string marker = JoinUtf8(state_dir, kStartupRecoveryMarkerFile);
  if (Error err = removeNetworkState(marker)) return {result, err};
  result.success = true;
  result.message = "Network repair completed";
  return {result, Error()};
}

std::pair<GUIRepairResult, Error> defaultGUIRepairNetwork(bool dry_run) {
  return runGUIRepair(*defaultResidualNetworkRepair(), dry_run, networkStateDir());
}

}  // namespace velora
