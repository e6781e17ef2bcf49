// The enrollment client: one POST of the token to the control service and the checked
// answer. One request, never repeated: the service may have used the token whatever
// the outcome, so the errors tell only whether the device may now exist.
#pragma once

#include <chrono>
#include <string>

#include "desktop/managed/enrollment_response.h"
#include "desktop/managed/enrollment_tls.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

// Carried by a failure that ended before the request could leave this machine (the
// control service could not be reached, or its TLS handshake failed): the token was
// not used, so the failure needs no advice about a consumed token.
struct EnrollmentNotSent {};

class EnrollmentControl {
 public:
  // The whole exchange's limit.
  std::chrono::milliseconds limit{30000};

  // POSTs {"account_id","client_version","name"} with "Authorization: Bearer <token>"
  // over HTTP/1.1, without proxy, connection reuse or redirects. Errors are fixed keys
  // without their cause ("enrollment_outcome_uncertain", "enrollment_rejected_uncertain",
  // "enrollment_response_limit_uncertain", "enrollment_response_invalid", ...); on
  // failure `out` is left empty.
  Error Enroll(const Ctx& ctx, const std::string& url, const EnrollmentTlsSettings& tls, const std::string& account,
               const std::string& name, bool clientOnly, const std::string& clientVersion, const std::string& token,
               EnrollmentResponse* out) const;
};

// The program's version, sent as "client_version".
inline constexpr const char* kEnrollmentClientVersion = "1.2.31";

}  // namespace velora
