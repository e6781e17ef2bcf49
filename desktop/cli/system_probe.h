// What the console asks of the operating system at start: administrator rights and
// the user's preferred UI languages.
#pragma once

#include <string>
#include <vector>

namespace velora::cli {

// Windows: "net session" succeeds; Linux: the effective user id is 0.
bool runningAsAdministrator();
// The user's preferred UI language names in order (Windows: the preferred UI languages;
// Linux: the colon-separated LANGUAGE variable).
std::vector<std::string> systemClientUILanguages();

}  // namespace velora::cli
