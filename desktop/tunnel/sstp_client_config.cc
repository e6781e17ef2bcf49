// SstpClient: construction from the application's configuration, with the
// application's logger, translator and core events behind the tunnel's logging front.
#include "desktop/foundation/config.h"
#include "desktop/foundation/logger.h"
#include "desktop/foundation/translator.h"
#include "desktop/network/physical/physical_dialer.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {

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

std::shared_ptr<SstpClient> NewSstpClientFromConfig(std::shared_ptr<Config> config, SstpClientOptions options) {
  const int32_t level = parseLogLevel(config->LogLevel);
  std::shared_ptr<Logger> logger;
  if (Result<std::shared_ptr<Logger>> opened = Logger::NewLogger(config->LogFile, level); opened.ok()) {
    logger = *opened;
  } else {
    logger = GetGlobalLogger();
  }
  std::string language = normalizeClientLanguage(config->Language.empty() ? "en" : config->Language);
  auto translator = std::make_shared<Translator>(NewTranslator(language.empty() ? "en" : language));

  if (!options.log_sink) {
    options.log_sink = [logger](TunnelLogLevel lvl, std::string_view category, const std::string& message) {
      logger->WriteMessage(static_cast<int32_t>(lvl), category, message);
    };
  }
  if (!options.translate) {
    options.translate = [translator](std::string_view key) {
      std::string text = translator->Translate(key);
      // Keys the shared catalogue does not carry yet keep their built-in English text.
      return text == key ? std::string(TunnelEnglishText(key)) : text;
    };
  }
  if (!options.validate) options.validate = [config] { return config->Validate(); };
  // The SSTP dial and its fallback lookups leave through the physical uplink.
  if (!options.dialer) options.dialer = NewConfiguredPhysicalDialer(config);
  TunnelConfig tunnel = TunnelConfigFrom(*config);
  // The logger decides what is written; the front only skips what it would drop.
  tunnel.log_level = std::string(LogLevelName(logger->GetLevel()));
  return SstpClient::NewSstpClientFromConfig(std::move(tunnel), std::move(options));
}

}  // namespace velora
