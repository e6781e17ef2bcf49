#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "desktop/cli/system_probe.h"

namespace velora::cli {

bool runningAsAdministrator() { return ::geteuid() == 0; }

std::vector<std::string> systemClientUILanguages() {
  // LANGUAGE lists the user's languages in order of preference, colon-separated.
  std::vector<std::string> out;
  const char* value = std::getenv("LANGUAGE");
  if (value == nullptr) return out;
  std::stringstream list(value);
  for (std::string name; std::getline(list, name, ':');) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

}  // namespace velora::cli
