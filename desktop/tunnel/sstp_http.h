// The HTTPS call that opens an SSTP connection: the request text, the reply head parser
// and the server identity rule.
//
// Pure functions (the parser reads through a BufferedReader); callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/netio/buffered_reader.h"
#include "internal/runtime/result.h"

namespace velora {

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal).
std::string SstpServerAddress(std::string_view host, int64_t port);

// The correlation identifier of one call, "%08x-%04x-%04x-%04x-%012x" from the clock.
std::string GenerateCorrelationId();

// The whole call request; `offer_ipv6` adds the "X-Velorix-IPv6: 1" line.
std::string BuildSstpCallRequest(std::string_view server_address, std::string_view correlation_id, bool offer_ipv6);

struct HttpReplyHead {
  int status = 0;
  std::string status_text;  // as received: code and reason phrase, e.g. "403 Forbidden"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The first value of a header whose name matches without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The reason phrase alone ("Forbidden"); "" when the server sent none.
  std::string_view Reason() const {
    return status_text.size() > 4 ? std::string_view(status_text).substr(4) : std::string_view();
  }
};

// Reads an HTTP/1.x response head up to and including its empty line; no body is read.
Result<HttpReplyHead> ReadHttpReplyHead(BufferedReader& reader);

// Identity failures, distinguishable without looking at the text.
inline const Error kErrMissingServerInfo = Error::New("missing server info header");
inline const Error kErrUnauthorizedServer = Error::New("unauthorized server");

// The "X-VPN-Server-Info" rule: present, non-empty and containing "TarnServer".
// Returns kErrMissingServerInfo or kErrUnauthorizedServer.
Error CheckServerIdentity(const HttpReplyHead& reply);

}  // namespace velora
