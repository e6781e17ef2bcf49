// The settings of one connection that the tunnel engine reads.
//
// Filled from the application's configuration by whoever builds the client; plain data,
// copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velora {

struct TunnelConfig {
  std::string server_host;
  int64_t server_port = 443;
  std::string username;
  std::string password;  // never logged
  bool verify_cert = true;
  std::string ca_cert_file;
  std::string cert_file;
  std::string key_file;
  int64_t timeout = 30;     // seconds for the HTTPS call and the SSTP handshake; <= 0 means 30
  int64_t keep_alive = 30;  // TCP keep-alive period in seconds; <= 0 leaves it off
  bool enable_ipv6 = false;
  int64_t max_reconnect_tries = 5;  // <= 0 means 5
  int64_t reconnect_delay = 5;      // seconds; <= 0 means 5
  std::string log_level = "info";
  std::vector<std::string> dns;

  // Name servers asked when the system cannot resolve `server_host` ("ip:port"), in order.
  std::vector<std::string> fallback_resolvers = {"8.8.8.8:53", "1.1.1.1:53", "114.114.114.114:53"};

  // Keepalive timings. The defaults are the protocol's; tests shorten them.
  std::chrono::milliseconds echo_interval{60000};
  std::chrono::milliseconds echo_silence_check{1000};
  std::chrono::milliseconds echo_response_timeout{120000};
  std::chrono::milliseconds echo_write_timeout{10000};
  std::chrono::milliseconds health_probe_timeout{3000};
  // Upper bound of the doubling reconnect back-off.
  std::chrono::milliseconds reconnect_backoff_cap{60000};
  // Pause after a teardown before a reconnect attempt dials again.
  std::chrono::milliseconds reconnect_settle{500};
  // Pause after a reconnect before its health probe.
  std::chrono::milliseconds reconnect_health_delay{2000};
  // How long a reconnect waits for PPP and network set-up of the new connection.
  std::chrono::milliseconds reconnect_network_ready_timeout{90000};
  // One wait for the physical default gateway before a reconnect, and the pause between
  // its lookups.
  std::chrono::milliseconds reconnect_gateway_wait_timeout{15000};
  std::chrono::milliseconds reconnect_gateway_poll_interval{500};
};

}  // namespace velora
