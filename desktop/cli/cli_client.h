// The console's client: the wired SstpClient of one configuration together with the
// logger and translator the console writes through while it is the current client.
//
// Every console command that builds a client makes it current (setGlobalClient); from
// then on TranslateGlobal, logError and logInfo go through it. Thread-safe: the parts
// are set once at construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/foundation/logger.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/foundation/translator.h"
#include "desktop/tunnel/session/network_recovery.h"
#include "desktop/tunnel/session/wired_startup_recovery.h"
#include "desktop/tunnel/session/wired_client.h"

namespace velora::cli {

class CliClient : public GlobalClient {
 public:
  // The client of `config` with a logger on its log file (the process-wide logger when
  // that cannot be opened) and a translator for its language ("en" when unknown).
  static std::shared_ptr<CliClient> New(Config config);

  SstpClient& client() const { return *wired_.client; }
  const WiredClient& wired() const { return wired_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const std::shared_ptr<const Translator>& translator() const { return translator_; }
  const Config& config() const { return *wired_.config; }

  // A line through the client's logger when `level` passes its level.
  template <class... Args>
  void logWithLevel(int32_t level, std::string_view category, std::string_view format, const Args&... args) const {
    logger_->WriteMessage(level, category, Sprintf(format, args...));
  }
  // The client's catalogue text of `key`.
  template <class... Args>
  std::string Text(std::string_view key, const Args&... args) const {
    return translator_->Translate(key, args...);
  }

  // GlobalClient.
  const Translator& ClientTranslator() const override { return *translator_; }
  void ClientLogError(std::string_view message) override { logger_->WriteMessage(kLogError, "", message); }

  // The start-up recovery of this client (the same one the desktop controller runs).
  StartupRecoveryClient* startupRecovery() const { return startup_.get(); }

  // Repairs residual network state (owned routes, DNS, IPv6 guard) and clears the
  // baseline snapshot; with `remove_unproven`, pending routes whose ownership cannot be
  // proven are shown and removed first.
  Error repairResidualNetworkState(bool remove_unproven = false);
  // The dry-run lines of that repair.
  Result<std::vector<std::string>> previewResidualNetworkRepair();

 private:
  CliClient() = default;

  NetworkRecoveryManager& recovery() const;

  WiredClient wired_;
  std::unique_ptr<WiredStartupRecovery> startup_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const Translator> translator_;
};

// Makes `client` the process-wide current client.
void setGlobalClient(const std::shared_ptr<CliClient>& client);
// The current console client, or none.
std::shared_ptr<CliClient> currentCliClient();

// An info line through the current client's log under "MAIN", else through the
// process-wide logger without category.
void logInfoMessage(const std::string& message);
template <class... Args>
void logInfo(std::string_view format, const Args&... args) {
  logInfoMessage(Sprintf(format, args...));
}

}  // namespace velora::cli
