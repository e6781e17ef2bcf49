// The desktop program's per-user data folder and the log paths inside it.
//
// <user configuration folder>/corvel holds the profile file, logs/core.log (the log
// file of connections started from the window), logs/activity.log and the transient
// enrollment files. When the platform cannot tell the user configuration folder every
// path here is empty and each user decides what that means.
// Reads the environment at every call; any thread.
#pragma once

#include <string>

#include "internal/runtime/error.h"

namespace velora {

std::string guiDataDirectory();
std::string guiCoreLogPath();
std::string guiActivityLogPath();
// Creates `dir` with its parents; each folder it creates gets mode 0700.
Error createGUIFolder(const std::string& dir);
// Creates the folder that contains `path` with its parents, mode 0700; an empty path
// does nothing.
Error prepareGUILogDirectory(const std::string& path);

}  // namespace velora
