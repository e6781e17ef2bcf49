// Where the network exit's credential bundles live: the host hands the store its
// credential store (the desktop's Windows Credential Manager or Linux private store)
// behind this interface.
#pragma once

#include <string>

#include "internal/runtime/result.h"

namespace velora::ternwick::state {

// Every "missing" answer of a backend is or wraps this value.
inline const Error kErrCredentialNotFound = Error::New("credential not found");

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& secret) = 0;
  virtual Error Delete(const std::string& key) = 0;
};

}  // namespace velora::ternwick::state
