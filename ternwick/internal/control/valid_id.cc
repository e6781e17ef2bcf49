/*
 * Compares each byte with fixed ASCII ranges, so the result doesn't depend on the locale and
 * multibyte UTF-8 characters fail.
 */
#include "ternwick/internal/control/command.h"

namespace velora::ternwick::control {

bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velora::ternwick::control
