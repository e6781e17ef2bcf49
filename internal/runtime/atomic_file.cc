/*
 * Puts the SID, exactly as given, into fixed SDDL text.
 */
#include "internal/runtime/atomic_file.h"

namespace velora {

std::string PrivateFileSecurity(const std::string& user_sid) {
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user_sid + ")";
}

}  // namespace velora
