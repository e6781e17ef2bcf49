// Joins LAN pairing to the connection of a program: registers the paired gateway with
// the gateway manager and the visitor with the advanced session. Called once at
// start-up by each program, before its first connection.
#pragma once

#include <string>

namespace velora {

// `data_dir` is the program's data folder, which holds the device identity.
void registerLANPairing(const std::string& data_dir);

}  // namespace velora
