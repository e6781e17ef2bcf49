/*
 * Builds a console client from its configuration and keeps the current one in a process-wide slot.
 * Setting the slot takes an exclusive lock; readers copy the shared pointer under a shared lock,
 * so their copy outlives a replacement. Residual repair and its preview go through the wired
 * client's recovery manager.
 */
#include "desktop/cli/cli_client.h"

#include <mutex>
#include "internal/runtime/shared_mutex.h"

#include "desktop/network/physical/network_manager.h"

namespace velora::cli {
namespace {

SharedMutex g_client_mu;
std::shared_ptr<CliClient> g_client;  // guarded by g_client_mu

}  // namespace

std::shared_ptr<CliClient> CliClient::New(Config config) {
  auto shared = std::make_shared<Config>(std::move(config));
  std::shared_ptr<CliClient> out(new CliClient());
  if (Result<std::shared_ptr<Logger>> opened = Logger::NewLogger(shared->LogFile, parseLogLevel(shared->LogLevel));
      opened.ok()) {
    out->logger_ = *opened;
  } else {
    out->logger_ = GetGlobalLogger();
  }
  std::string language = normalizeClientLanguage(shared->Language);
  out->translator_ = std::make_shared<Translator>(NewTranslator(language.empty() ? "en" : language));

  WiredClientOptions options;
  // Both callbacks capture shared pointers to the parts, not the client: capturing the client that
  // owns them would form a reference cycle.
  options.log_sink = [logger = out->logger_](TunnelLogLevel level, std::string_view category,
                                             const std::string& message) {
    logger->WriteMessage(static_cast<int32_t>(level), category, message);
  };
  options.translate = [translator = out->translator_](std::string_view key) {
    std::string text = translator->Translate(key);
    // A result equal to the key counts as untranslated, so the English tunnel text replaces it.
    return text == key ? std::string(TunnelEnglishText(key)) : text;
  };
  out->wired_ = NewWiredClient(shared, std::move(options));
  out->startup_ = std::make_unique<WiredStartupRecovery>(out->wired_, out->wired_.managed);
  return out;
}

NetworkRecoveryManager& CliClient::recovery() const {
  // The wired client's baseline is always the system recovery manager.
  return static_cast<NetworkRecoveryManager&>(*wired_.network->recovery());
}

Error CliClient::repairResidualNetworkState(bool remove_unproven) {
  if (remove_unproven && wired_.network->networkManager()) {
    // A failure here returns before the residual repair below starts.
    if (Error err = wired_.network->networkManager()->removeUnprovenRoutes()) return err;
  }
  return NameUnprovenRouteRepair(recovery().repairResidualState(true));
}

Result<std::vector<std::string>> CliClient::previewResidualNetworkRepair() { return recovery().PreviewResidualRepair(); }

void setGlobalClient(const std::shared_ptr<CliClient>& client) {
  {
    std::unique_lock lock(g_client_mu);
    g_client = client;
  }
  // Runs after g_client_mu is released, so nothing it calls can deadlock on that lock. Without the
  // velora:: qualifier this would call itself.
  velora::setGlobalClient(client);
}

std::shared_ptr<CliClient> currentCliClient() {
  std::shared_lock lock(g_client_mu);
  return g_client;
}

void logInfoMessage(const std::string& message) {
  if (std::shared_ptr<CliClient> client = currentCliClient()) {
    client->logWithLevel(kLogInfo, "MAIN", "%s", message);
    return;
  }
  GetGlobalLogger()->WriteMessage(kLogInfo, "", message);
}

}  // namespace velora::cli
