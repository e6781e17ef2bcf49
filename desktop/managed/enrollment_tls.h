// TLS settings of the requests to the control service: TLS 1.2 or later, the system's
// roots, and the certificates of an optional CA file added to them (never replacing
// them).
#pragma once

#include <string>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

struct EnrollmentTlsSettings {
  // DER certificates trusted besides the system's roots.
  std::vector<std::string> extraRoots;
};

// The settings for `caFile` ("" for the system's roots only). Errors: "cannot read the CA
// certificate file", "CA certificate file contains no valid certificates".
Result<EnrollmentTlsSettings> enrollmentTLS(const std::string& caFile);

// The DER form of every PEM certificate in `pem`.
std::vector<std::string> pemCertificates(const std::string& pem);

}  // namespace velora
