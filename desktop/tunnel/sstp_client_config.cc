// SstpClient: construction from the application's configuration, with the
// application's logger, translator and core events behind the tunnel's logging front.
#include "desktop/foundation/config.h"
#include "desktop/foundation/logger.h"
#include "desktop/foundation/translator.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {

// Each field is copied by value, so later edits to the Config do not reach a tunnel built from
// this result. NewSstpClientFromConfig replaces the copied log_level afterwards.
TunnelConfig TunnelConfigFrom(const Config& config) {
  TunnelConfig out;
  out.server_host = config.ServerHost;
  out.server_port = config.ServerPort;
  out.username = config.Username;
  out.password = config.Password;
  out.verify_cert = config.VerifyCert;
  out.ca_cert_file = config.CACertFile;
  out.cert_file = config.CertFile;
  out.key_file = config.KeyFile;
  out.timeout = config.Timeout;
  out.keep_alive = config.KeepAlive;
  out.enable_ipv6 = config.EnableIPv6;
  out.max_reconnect_tries = config.MaxReconnectTries;
  out.reconnect_delay = config.ReconnectDelay;
  out.log_level = config.LogLevel;
  out.dns = config.DNS;
  return out;
}

ClientLogFront ClientLogFrontFor(const Config& config) {
  std::shared_ptr<Logger> logger;
  // A log file that cannot be opened does not stop the client: the global logger takes over, so
  // logger is set on both paths.
  if (Result<std::shared_ptr<Logger>> opened = Logger::NewLogger(config.LogFile, parseLogLevel(config.LogLevel));
      opened.ok()) {
    logger = *opened;
  } else {
    logger = GetGlobalLogger();
  }
  // "en" is applied twice: here for an unset language, and on the next line for a setting that
  // normalizes to nothing.
  std::string language = normalizeClientLanguage(config.Language.empty() ? "en" : config.Language);
  auto translator = std::make_shared<Translator>(NewTranslator(language.empty() ? "en" : language));
  ClientLogFront front;
  // The lambda holds the logger by shared_ptr, which keeps it alive for as long as any copy of the
  // sink exists.
  front.sink = [logger](TunnelLogLevel lvl, std::string_view category, const std::string& message) {
    logger->WriteMessage(static_cast<int32_t>(lvl), category, message);
  };
  front.translate = [translator](std::string_view key) {
    std::string text = translator->Translate(key);
    // Keys the shared catalogue does not carry yet keep their built-in English text.
    return text == key ? std::string(TunnelEnglishText(key)) : text;
  };
  // The level is read from the logger, not from config, because the fallback logger may run at a
  // different level than the one configured.
  front.level = static_cast<TunnelLogLevel>(logger->GetLevel());
  return front;
}

std::shared_ptr<SstpClient> NewSstpClientFromConfig(std::shared_ptr<Config> config, SstpClientOptions options) {
  ClientLogFront front = ClientLogFrontFor(*config);
  // Hooks the caller already set win; only empty ones are filled from the front.
  if (!options.log_sink) options.log_sink = std::move(front.sink);
  if (!options.translate) options.translate = std::move(front.translate);
  // Validation captures the shared Config, so it checks the values present when it runs, not the
  // copy made for the tunnel below.
  if (!options.validate) options.validate = [config] { return config->Validate(); };
  TunnelConfig tunnel = TunnelConfigFrom(*config);
  // The logger decides what is written; the front only skips what it would drop.
  tunnel.log_level = std::string(LogLevelName(static_cast<int32_t>(front.level)));
  return SstpClient::NewSstpClientFromConfig(std::move(tunnel), std::move(options));
}

}  // namespace velora
