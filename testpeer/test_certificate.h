// A throw-away self-signed server certificate for the test peer: a P-256 key and a
// certificate for one IP address (subject alternative name), valid for a day, written as
// PEM. Clients trust it by naming the certificate file as their CA file.
// Test infrastructure.
#pragma once

#include <string>

#include "internal/runtime/error.h"

namespace velora::testpeer {

Error WriteSelfSignedCertificate(const std::string& ip, const std::string& cert_file, const std::string& key_file);

}  // namespace velora::testpeer
