/*
 * Defines the error that stands for an absent state file and the file names that
 * prepareStateDirectory checks on both platforms.
 */
#include "desktop/foundation/os/state_files.h"

namespace velora {

const Error kErrStateFileNotExist = Error::New("file does not exist");

const std::vector<std::string> kCheckedStateFileNames = {
    "startup-recovery-required.json", "corvel-network-snapshot.json",
    "owned-routes-v1.json",           "windows-owned-routes-v1.json",
    "windows-owned-dns-v1.json",      "windows-ipv6-guard-v1.json",
};

}  // namespace velora
