// Windows form: the owner and access-list proof needs the private-file utilities
// (owner, DACL and reparse-point checks); until they back these functions, protected
// LAN configurations are refused rather than trusted unchecked.
#include "desktop/foundation/protected_config_file.h"

namespace velora {
namespace {

const Error kErrUnavailable =
    Error::New("owner-protected configuration checks are not available on this platform build");

}  // namespace

Error ProtectConfigDirectory(const std::string&) { return kErrUnavailable; }

VerifiedRead ReadVerifiedConfigFile(const std::string&, size_t) {
  VerifiedRead result;
  result.open_error = kErrUnavailable;
  return result;
}

}  // namespace velora
