// The device's LAN-pair identity: an Ed25519 seed of exactly 32 bytes in the private file
// "identity.key" of the folder "lan-pairing" of the desktop data folder, shared by both
// programs. Created once, on first use, under an exclusive lock file beside it; then only
// read. A key file that is not a private regular file of 32 bytes is refused, never
// overwritten.
#pragma once

#include <string>

#include "internal/lanpair/keys.h"
#include "internal/runtime/result.h"

namespace velora {

// The key of the data folder `data_dir` (empty: no local configuration folder).
Result<lanpair::PrivateKey> loadOrCreateLANPairIdentity(const std::string& data_dir);
// The same for the key file's own path (absolute and clean).
Result<lanpair::PrivateKey> loadOrCreateLANPairIdentityFile(const std::string& path);
// The key of an existing file; an error that Is(errPrivateFileMissing) when there is none.
Result<lanpair::PrivateKey> readLANPairIdentity(const std::string& path);
// Writes the seed to a temporary ".pairing-key-" file and renames it over `path`.
Error writeLANPairIdentity(const std::string& path, const std::array<uint8_t, 32>& seed);

// The public key text (44 characters of standard base64) for the page and the console.
Result<std::string> lanPairPublicKeyText(const std::string& data_dir);

}  // namespace velora
