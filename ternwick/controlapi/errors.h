// The control API client's fixed error values, compared by identity, and the error of a
// reply outside 200-299.
#pragma once

#include <chrono>
#include <string>

#include "internal/runtime/error.h"
#include "ternwick/internal/control/preamble.h"

namespace velora::ternwick::controlapi {

// An argument, a request or a reply breaks a rule of the control protocol.
inline const Error& kErrProtocolInvalid = control::kErrControlProtocolInvalid;
// The exchange failed: connection, TLS other than the certificate, time limit,
// cancellation, reading the body.
inline const Error kErrTransportFailed = Error::New("control_transport_failed");
// The service's certificate did not verify, or the peer did not answer with TLS.
inline const Error kErrCertificateRejected = Error::New("control_certificate_rejected");
// The service lacks the runtime protocol or capability this engine requires.
inline const Error kErrCapabilityRequired = Error::New("backend_capability_required");

// Payload of a reply's status error ("control_http_<status>").
struct HTTPError {
  int Status = 0;
  std::chrono::seconds RetryAfter{0};  // 0 to 300 s
};

Error NewHTTPError(int status, std::chrono::seconds retry_after);
// The HTTPError in the chain of `err`, or nullptr.
const HTTPError* AsHTTPError(const Error& err);

}  // namespace velora::ternwick::controlapi
