// The redacted diagnostics record of the network exit: state, codes, counters and flags
// only; no identity, reference or token.
#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/network_exit_host.h"

namespace velora::ternwick::host {
namespace {

// In bytes, measured before the final newline. The history holds at most 64 snapshots, so an
// average of 2048 bytes each would already use up the whole limit.
constexpr size_t kDiagnosticsLimit = 131072;

// Parses the snapshot's own JSON so that it nests as an object, not as quoted text; ordered_json
// keeps its field order.
nlohmann::ordered_json snapshotObject(const exit::Snapshot& s) {
  return nlohmann::ordered_json::parse(s.ToJSON());
}

}  // namespace

Result<std::string> networkExitHost::diagnostics(const Ctx& ctx, const DiagnosticsBuild& build) {
  auto stored = store_->metadata(ctx);
  if (!stored.ok()) return stored.error();
  const std::vector<exit::Snapshot> events = history();
  try {
    nlohmann::ordered_json doc;
    doc["schemaVersion"] = 1;
    doc["HostVersion"] = build.hostVersion;
    doc["SDKVersion"] = exit::kSDKVersion;
    doc["GitCommit"] = build.gitCommit;
    doc["BuildTime"] = build.buildTime;
    doc["Platform"] = "windows";
    // This is the host's view, which may show reconnecting during sleep, while the events below
    // are the runtime's snapshots as they were recorded.
    doc["Snapshot"] = snapshotObject(snapshot());
    doc["Requested"] = stored->Requested;
    doc["ResumeOnLaunch"] = stored->ResumeOnLaunch;
    // Only whether retired references exist is written, not the references themselves.
    doc["CredentialCleanupRequired"] = !stored->RetiredRefs.empty();
    // An empty history is written as null, not as an empty list.
    if (events.empty()) {
      doc["Events"] = nullptr;
    } else {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const exit::Snapshot& s : events) list.push_back(snapshotObject(s));
      doc["Events"] = std::move(list);
    }
    std::string text = jsontext::Dump(doc, 2);
    if (text.size() > kDiagnosticsLimit) return exitcodes::kInternalFailure;
    return text + "\n";
  } catch (const nlohmann::json::exception&) {
    // Reached also when a snapshot's text doesn't parse.
    return exitcodes::kInternalFailure;
  }
}

}  // namespace velora::ternwick::host
