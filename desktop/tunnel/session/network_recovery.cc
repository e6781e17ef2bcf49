/*
 * Uses files in one state folder as the record of unfinished network changes. Capturing reads the
 * physical profile and writes it as a snapshot; clearing deletes that snapshot, but only once the
 * route, DNS and service IPv6 journals are gone. A repair therefore runs the network manager first
 * and clears afterwards, and the start-up test looks for the same files and a few more. A snapshot
 * that is still present blocks the next capture, so a clear has to succeed between two captures.
 */
#include "desktop/tunnel/session/network_recovery.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/network/physical/network_system.h"
#include "desktop/network/physical/physical_profile_json.h"
#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_store.h"
#include "desktop/dns/dns_sources.h"
#include "internal/jsontext/json_dump.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

}  // namespace

// A null log is replaced by a default one, so the methods use log_ without a check; config_ and
// manager_ may stay null and are tested where needed.
NetworkRecoveryManager::NetworkRecoveryManager(std::shared_ptr<Config> config, std::shared_ptr<NetworkManager> manager,
                                               std::shared_ptr<const TunnelLog> log, std::string state_dir)
    : config_(std::move(config)),
      manager_(std::move(manager)),
      log_(log ? std::move(log) : std::make_shared<TunnelLog>()),
      state_dir_(state_dir.empty() ? networkStateDir() : std::move(state_dir)) {}

std::string NetworkRecoveryManager::statePath(const std::string& name) const {
  return JoinUtf8(state_dir_, name);
}

Result<PhysicalNetworkProfile> NetworkRecoveryManager::DetectCurrentPhysicalProfile() const {
  if (!manager_) return Error::New("network recovery manager is not initialized");
  return manager_->getWindowsPhysicalProfile();
}

Error NetworkRecoveryManager::CaptureBaseline() {
  // Success here means nothing was saved: with userspace routing no snapshot is written.
  if (!config_ || !manager_ || config_->UserspaceRouting) return {};
  auto profile = DetectCurrentPhysicalProfile();
  if (!profile.ok()) return profile.error();
  // Set before the identity check, so the manager gets the current value even when the capture
  // then fails. An uplink with an IPv6 address and an empty Router counts as IPv6-only.
  manager_->setIPv6OnlyUplink(!profile->IPv6Address.empty() && profile->Router.empty());
  if (!profile->HasIdentity()) return Error::New("active physical network profile is unavailable");
  const std::string path = statePath(kNetworkSnapshotFile);
  // An existing snapshot is kept, not overwritten, since replacing it would lose the sign that an
  // earlier session did not finish.
  if (stateFilePresent(path)) {
    return Error::New("unresolved network snapshot; startup recovery is required before reconnecting");
  }
  nlohmann::ordered_json snapshot;
  snapshot["profile"] = PhysicalProfileToJSON(*profile);
  snapshot["saved_at"] = FormatRFC3339Local(std::chrono::system_clock::now());
  snapshot["dns_ownership_tracked"] = true;
  // The key order is part of the file's form, so the bytes are written here rather than
  // through writeNetworkState (which sorts keys).
  Error err = prepareStateWrite(path);
  // Runs only if the preparation succeeded; the atomic write keeps a half-written snapshot from
  // appearing under the final name.
  if (!err) err = WriteFileAtomic(path, jsontext::Dump(snapshot), 0600);
  if (err) return Errorf("write network baseline snapshot: %w", err);
  log_->Raw(L::kDebug, "NET", "Saved network baseline snapshot for %s (%s)", profile->ServiceName,
            profile->InterfaceName);
  return {};
}

Error NetworkRecoveryManager::ClearBaseline() {
  // The journals the network manager writes on every platform (routes, owned DNS).
  if (manager_ && stateFilePresent(statePath(kWindowsRouteJournalFile))) {
    return Error::New("route recovery is incomplete; retaining network baseline");
  }
  if (stateFilePresent(statePath(kWindowsDnsJournalFile)) || stateFilePresent(statePath(kDarwinServiceIPv6File))) {
    return Error::New("system network recovery is incomplete; retaining network baseline");
  }
  const std::string path = statePath(kNetworkSnapshotFile);
  std::error_code ec;
  const bool exists = std::filesystem::exists(PathFromUtf8(path), ec);  // follows links
  if (ec) return Errorf("stat %s: %s", path, ec.message());
  // A missing snapshot is success, so clearing twice does no harm.
  if (!exists) return {};
  if (Error err = removeNetworkState(path)) return err;
  log_->Raw(L::kDebug, "NET", "Removed network baseline snapshot: %s", path);
  return {};
}

bool NetworkRecoveryManager::ShouldRecoverBeforeConfigLoad(bool recovery_pending) const {
  if (recovery_pending) return true;
  // Wider than the check in ClearBaseline: the IPv6 guard and the start-up marker also call for
  // recovery, though they do not hold the snapshot back.
  for (const char* name : {kDarwinServiceIPv6File, kWindowsDnsJournalFile, kDarwinIPv6GuardFile,
                           kStartupRecoveryMarkerFile, kNetworkSnapshotFile}) {
    if (stateFilePresent(statePath(name))) return true;
  }
  if (manager_ && stateFilePresent(statePath(kWindowsRouteJournalFile))) return true;
  return stateFilePresent(kNetworkSnapshotFile);  // one left in the current folder
}

Error NetworkRecoveryManager::repairResidualState(bool clear_baseline) {
  if (manager_) {
    // A failed repair returns before the clear, so the snapshot stays and the next start still
    // sees that recovery is due.
    if (Error err = manager_->repairWindowsResidualNetwork()) return err;
  }
  if (clear_baseline) return ClearBaseline();
  return {};
}

Result<std::vector<std::string>> NetworkRecoveryManager::PreviewResidualRepair() const {
  if (!manager_) return std::vector<std::string>{};
  std::vector<std::string> lines;
  // The servers the system uses now, not the ones a session's journal saved.
  Result<std::vector<std::string>> live = std::vector<std::string>{};
  if (live_dns_) {
    live = live_dns_();
  } else if (auto profile = manager_->getWindowsPhysicalProfile(); profile.ok()) {
    live = profile->DNSServers;
  } else {
    live = profile.error();
  }
  if (!live.ok()) {
    // A failed DNS read becomes a line of the preview instead of failing it, so the summary below
    // still follows.
    lines.push_back(log_->Format("client.repair_network_dry_run_dns_unknown", live.error()));
  } else if (auto servers = NetworkManager::filterRestorableDNSServers(*live); !servers.empty()) {
    lines.push_back(log_->Format("client.repair_network_dry_run_dns_current", log_->Text("client.dns_source_live"),
                                 GoList(servers)));
  } else {
    lines.push_back(log_->Text("client.repair_network_dry_run_dns_empty"));
  }
  lines.push_back(residualRepairSummary());
  return lines;
}

}  // namespace velora
