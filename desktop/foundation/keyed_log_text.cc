// Built-in English texts of the catalogue keys written through the keyed log front.
#include <string_view>
#include <unordered_map>

#include "desktop/foundation/keyed_log.h"

namespace velora {
namespace {

// Keys and texts are views of string literals, which live as long as the program, so the map owns
// no characters. An entry built from a temporary string would dangle. Keys are matched whole,
// including any prefix such as "client." or "dns.", and must be unique, since the map keeps just
// one entry for a key and drops the other without an error. Changing a key here means changing it
// wherever it is passed to the log front.
const std::unordered_map<std::string_view, std::string_view>& EnglishTable() {
  // The map is built on the first call, and C++ guarantees that concurrent first callers wait for
  // that one initialisation. It is allocated with new and left undeleted on purpose, so a line
  // logged from another static object's destructor at exit still finds it. A text's conversions
  // must agree in number, order and type with the arguments given to TunnelLog::Key or Format. For
  // "connecting_to", the arguments "vpn.example" and 443 fill %s and %d and give "Connecting to
  // vpn.example:443". Neighbouring literals without a comma form one text.
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      // Client object and connect road.
      {"connecting_to", "Connecting to %s:%d"},
      {"https_connection_failed", "HTTPS connection failed: %v"},
      {"sstp_handshake_failed", "SSTP handshake failed: %v"},
      {"sstp_connection_success", "SSTP connection established successfully"},
      // HTTPS call.
      {"tls_connection_failed", "TLS connection failed: %v"},
      {"tls_connection_success", "TLS connection established successfully: %s"},
      {"sending_sstp_request", "Sending SSTP HTTP request, correlation ID: %s"},
      {"send_http_request_failed", "Failed to send HTTP request: %v"},
      {"read_http_response_failed", "Failed to read HTTP response: %v"},
      {"http_response_status_error", "HTTP response error: %d %s"},
      {"missing_server_info_header", "Server identity verification failed: missing server info header"},
      {"unauthorized_server", "Server identity verification failed: not an authorized server"},
      {"connection_refused", "Connection refused: %v"},
      {"server_identity_success", "Server identity verification successful, connection allowed"},
      {"dns_resolution_failed", "DNS resolution failed: %v"},
      {"parse_address_failed", "Failed to parse address: %v"},
      {"using_resolved_ip", "Using resolved IP address to connect: %s -> %s"},
      {"ip_connection_failed", "IP connection to resolved host failed: %v"},
      {"backup_dns_connection_success", "Successfully established connection using backup DNS"},
      {"backup_dns_resolution_failed", "Backup DNS resolution failed: %v"},
      {"dns.trying_dns_server", "Trying DNS server: %s"},
      {"dns.resolve_result_ipv4", "Resolved with DNS %s %s -> %s"},
      {"dns.resolve_result_ipv6", "Resolved with DNS %s %s -> %s (IPv6)"},
      {"dns_server_resolution_failed", "DNS server resolution failed: %s, %v"},
      {"dns.all_backup_dns_failed", "All fallback DNS servers failed to resolve domain %s"},
      // Framing and frame reader.
      {"read_sstp_header_failed", "Failed to read SSTP message header: %v"},
      {"client.trigger_read_header_fail", "Triggered by read message header failure"},
      {"client.received_valid_sstp_packet", "Received valid SSTP packet: version=%d, reserved=%d, length=%d"},
      {"client.received_invalid_sstp_packet",
       "Received invalid SSTP packet: version=%d(expected 16), reserved=%d, length=%d, data=[%02x %02x %02x %02x] "
       "(error count: %d)"},
      {"client.protocol_resync_attempt", "Attempting protocol resynchronization..."},
      {"client.found_possible_version_byte", "Found possible SSTP version byte 0x10 at position %d"},
      {"client.read_extra_bytes_failed", "Failed to read extra bytes during sync: %v"},
      {"client.synced_header", "Synchronized header: [%02x %02x %02x %02x]"},
      {"client.protocol_sync_success", "Protocol resynchronization successful, using new header"},
      {"client.protocol_error_invalid_version", "Protocol error, invalid SSTP version"},
      {"sstp.invalid_version", "PROTOCOL_ERROR: invalid SSTP version %d"},
      {"client.too_many_protocol_errors", "Too many protocol errors (%d times)"},
      {"client.protocol_restored_reset_counter", "Protocol restored, resetting error counter (previous errors: %d)"},
      {"read_sstp_control_header_failed", "Failed to read SSTP control message header: %v"},
      {"client.unsupported_sstp_reserved", "Received unsupported SSTP reserved field value: %d"},
      {"sstp.unsupported_reserved_field", "PROTOCOL_ERROR: unsupported SSTP reserved field value %d"},
      {"read_sstp_data_failed", "Failed to read SSTP data section: %v"},
      {"client.invalid_sstp_length_field", "Invalid SSTP length field: %d (smaller than header size %d)"},
      {"client.received_sstp_control_packet", "Received SSTP control message type: 0x%04X, length: %d"},
      {"client.received_sstp_data_packet", "Received SSTP data packet, length: %d"},
      {"client.received_sstp_message_summary", "Received SSTP message: type=0x%04X, length=%d, expected=%d"},
      {"sstp.sending_message_type_length", "Sending SSTP message type: 0x%04X, length: %d"},
      {"send_sstp_packet_length", "Sending SSTP data packet, length: %d"},
      {"packet_is_empty", "Packet is empty"},
      // Handshake, set-up worker and message loop.
      {"send_sstp_connect_failed", "Failed to send SSTP connection request: %v"},
      {"receive_sstp_message_failed", "Failed to receive SSTP message: %v"},
      {"server_rejected_connection", "Server rejected connection (CALL_CONNECT_NAK)"},
      {"unexpected_sstp_message_type", "Unexpected SSTP message type: %d"},
      {"received_sstp_call_connect_ack", "Received SSTP_MSG_CALL_CONNECT_ACK"},
      {"send_sstp_connect_ack_failed", "Failed to send SSTP connection acknowledgment: %v"},
      {"client.start_ppp_negotiation_lcp", "Starting PPP negotiation - LCP phase"},
      {"ppp.chap_auth_failed", "CHAP authentication failed"},
      {"ppp.chap_auth_failed_credentials", "Please check your username and password"},
      {"ppp.connection_terminated", "Connection terminated due to authentication failure"},
      {"ppp_negotiation_failed", "PPP negotiation failed: %v"},
      {"ppp_negotiation_completed", "PPP negotiation completed"},
      {"network_config_failed", "Network configuration failed: %v"},
      {"vpn_connection_fully_established", "VPN connection fully established"},
      {"client.message_loop_normal_exit", "Message loop exited normally"},
      {"message_loop_exit_waiting_reconnect",
       "Message loop exited due to async reconnect, waiting for reconnect to complete..."},
      {"client.message_loop_error", "Message loop error: %v"},
      {"client.server_protocol_issue_stop_reconnect", "Server protocol implementation issue, stopping reconnect"},
      {"client.message_loop_connection_error", "Message loop connection error"},
      {"program_exit_max_reconnect_attempts_reached", "The client stopped after reaching the reconnection limit."},
      {"reconnect_failed", "Reconnect failed, will retry in next loop"},
      {"reconnect_successful_continue_message_loop", "Reconnection successful, continuing message loop"},
      {"client.protocol_error_count_still_ok",
       "Too many protocol errors (%d) but connection still usable, continue working"},
      {"client.protocol_error_pause", "Too many consecutive protocol errors, pausing 100ms"},
      {"client.protocol_error_count_reduced",
       "Processed %d messages successfully, protocol error count decreased from %d to %d"},
      {"sstp.received_message", "Received SSTP message, type: 0x%04X, data length: %d"},
      {"ppp.processing_sstp_packet_length", "Processing SSTP packet (PPP frame), data length: %d"},
      {"ppp.sstp_packet_content", "SSTP packet content: % 02x"},
      {"received_sstp_disconnect", "Received SSTP disconnect request"},
      {"sstp.received_echo_request", "Received SSTP Echo Request"},
      {"heartbeat_response_received", "Heartbeat response received"},
      {"sstp.unhandled_message_type_length", "Unhandled SSTP message type: 0x%04X, data length: %d"},
      // Keepalive.
      {"heartbeat_send_failed_reconnect", "Heartbeat send failed multiple times, triggering reconnect"},
      {"heartbeat_timeout_reconnect", "Heartbeat response timeout, triggering reconnect"},
      // Run loop and reconnect.
      {"client.daemon_mode_running", "SSTP client running in daemon mode"},
      {"reconnect_already_in_progress", "Reconnection already in progress, skipping duplicate attempt"},
      {"waiting_before_reconnect", "Waiting %v before reconnecting"},
      {"starting_reconnect_process", "Starting reconnect process, reason: %s"},
      {"client.reconnect_config", "Reconnect config: maxReconnectTries=%d, reconnectDelay=%v"},
      {"performance_monitor_stop_sent", "Performance monitor stop signal sent"},
      {"reconnect_config_error", "Reconnect attempt count configuration error: %d, forcing it to 5"},
      {"restoring_network_before_reconnect",
       "Restoring network configuration before reconnect to ensure clean environment"},
      {"client.starting_reconnect_loop", "Starting reconnect loop, maxReconnectTries=%d"},
      {"disconnect_cleanup_failed", "Failed to cleanup network settings during disconnect: %v"},
      {"reconnect_attempt_progress", "Reconnect attempt %d/%d"},
      {"reconnect_cancelled_exit_requested", "Reconnection cancelled: exit requested"},
      {"reconnect_attempt_failed", "Reconnect attempt %d failed: %v"},
      {"reconnect_successful", "Reconnection successful"},
      {"reconnect_health_check_failed", "Health check failed after reconnect, retrying reconnect"},
      {"client.reconnect_loop_ended_all_failed", "Reconnect loop ended, all %d attempts failed"},
      {"all_reconnect_attempts_failed", "All reconnect attempts failed, will continue trying in main loop"},
      {"max_reconnect_attempts_reached_restore_network_exit",
       "Maximum reconnection attempts reached, restoring network and exiting"},
      {"client.reconnect_dns_verify_start", "Verifying system DNS can resolve %s before reconnect"},
      {"client.reconnect_dns_verify_failed", "System DNS cannot resolve %s (%v), reconnect will rely on fallback DNS"},
      {"client.reconnect_dns_verify_ok", "System DNS verification passed: %s -> %s"},
      // Reconnect readiness waits.
      {"client.reconnect_gateway_wait_start", "Waiting up to %v for the physical default gateway before reconnect"},
      {"client.reconnect_gateway_wait_ready", "Physical default gateway is ready: %s (interface: %s)"},
      {"client.reconnect_gateway_wait_timeout",
       "Timed out waiting %v for the physical default gateway before reconnect: %v"},
      {"client.reconnect_gateway_wait_continue",
       "Physical network is still not ready, continuing to wait before starting reconnect attempts: %v"},
      // Teardown.
      {"disconnecting_sstp_connection", "Disconnecting SSTP connection"},
      // LAN pairing refusals.
      {"lan_pair.gateway_refused", "LAN pairing: refused the visitor at %s: %s"},
      {"lan_pair.gateway_refused_target", "LAN pairing: refused the visitor at %s for %s: %s"},
      {"lan_pair.visitor_refused", "LAN pairing: the relay through the gateway %s to %s was refused: %s"},
      {"lan_pair.refusals_not_logged", "LAN pairing: %d more refusals were not logged"},
      {"lan_pair.reason_source_not_allowed", "the address is not an allowed source"},
      {"lan_pair.reason_visitor_not_authorized", "the visitor's key is not on this gateway's list"},
      {"lan_pair.reason_handshake_failed", "the pairing handshake did not complete"},
      {"lan_pair.reason_target_not_granted", "the service is not granted on this gateway"},
      {"lan_pair.reason_no_approval", "the LAN route has no current approval from the control service"},
      {"lan_pair.reason_approval_expired", "the LAN route's approval has expired"},
      {"lan_pair.reason_route_changed", "the LAN interface or the service's direct route changed"},
      {"lan_pair.reason_lan_unreachable", "the LAN service could not be reached"},
      {"lan_pair.reason_gateway_not_authorized", "the gateway's key is not the configured one"},
      {"lan_pair.reason_gateway_refused", "the gateway refused the service (not granted, or its approval is missing or expired)"},
      {"lan_pair.reason_gateway_unreachable", "the gateway could not be reached"},
  };
  // The pointer is set once and not changed afterwards, so the returned reference holds until the
  // process ends. It is const, and the map is not modified after it is built, so several threads
  // may search it at the same time without a lock. Code that added entries at run time would break
  // this, because an insertion can rehash the buckets while another thread is reading them.
  return *table;
}

}  // namespace

// TunnelLog::Text comes here only when no translation function was supplied; with one, that
// function alone decides the text, including what an unknown key yields. The lifetime of the
// result depends on the outcome. A hit is a view of a literal and lasts for the whole run, while a
// miss is the caller's own view handed back, valid only as long as the characters behind it. Text
// copies the result into a std::string at once, so a short-lived key does no harm there; a direct
// caller that keeps the view must keep the key alive too.
std::string_view TunnelEnglishText(std::string_view key) {
  // Bound as a reference, because a plain auto here would copy the whole map, with an allocation
  // for its entries, on every lookup. Calling the accessor instead of using a namespace-scope map
  // also makes the lookup work during the static initialisation of other source files, whatever
  // order they are initialised in.
  const auto& table = EnglishTable();
  // Hashing and comparison of string_view go by content and length, so the key may come from any
  // buffer and needs no terminating zero. The match is exact and case-sensitive:
  // "connection_refused" is found, "Connection_refused" is not. find leaves the table unchanged on
  // a miss, whereas operator[] would insert an empty text and does not compile on a const map.
  auto it = table.find(key);
  // A missing entry shows up as the bare key in the log line instead of an empty message, so
  // "no_such_key" comes back as "no_such_key" and can be searched for. An empty key likewise gives
  // an empty text. TunnelLog::Format uses whatever is returned as its format string, so on a miss
  // the key takes that role: it has no conversions for the arguments, and a percent sign in a key
  // would be read as the start of one. Keep keys free of that character.
  return it == table.end() ? key : it->second;
}

}  // namespace velora
