/*
 * Loads the device's pairing key from its file, or creates it on first use. A plain read comes
 * first, and only a missing file leads on to the lock, a second read and the writing of a new
 * random seed. Any other error is passed back, so an unsuitable key file is left as it is. A new
 * key is returned only once it is saved, since an identity that is not on disk would be lost at
 * the next start. Both local seed buffers are wiped on the way out.
 */
#include "desktop/managed/lanpair/identity.h"

#include <openssl/rand.h>

#include <filesystem>
#include <system_error>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

constexpr char kFolder[] = "lan-pairing";
constexpr char kFile[] = "identity.key";
// Shared by the writer and the cleanup of leftovers; if the two differed, abandoned key material
// would stay on disk.
constexpr char kTemporaryPrefix[] = ".pairing-key-";

// Wipes a buffer of key bytes when it goes.
template <class Buffer>
struct WipeOnExit {
  // Held by reference, so declare the wiper after its buffer: it is then destroyed first, while
  // the bytes still exist.
  Buffer& bytes;
  ~WipeOnExit() { lanpair::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())); }
};

}  // namespace

Result<lanpair::PrivateKey> readLANPairIdentity(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path fs_path = PathFromUtf8(path);
  const std::filesystem::file_status status = std::filesystem::symlink_status(fs_path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (status.type() == std::filesystem::file_type::not_found || ec == std::errc::no_such_file_or_directory) {
      return Error::WithCauses(Sprintf("lstat %s: no such file or directory", path), {errPrivateFileMissing});
    }
    return Errorf("lstat %s: %s", path, ec.message());
  }
  // The status is that of the path itself, so a symbolic link is refused even if it points to a
  // good key. file_size runs only for a regular file and sets ec anew, which is why ec is tested
  // last.
  if (status.type() != std::filesystem::file_type::regular || std::filesystem::file_size(fs_path, ec) != 32 || ec) {
    return Error::New("LAN pairing identity must be a private regular key file");
  }
  Result<PrivateFile> file = advancedOpenVerifiedFile(path, 0);
  if (!file.ok()) {
    if (file.error().Is(errPrivateFileMissing)) {
      // The cause goes in with %v, unlike the %w below. The caller creates a new key on any error
      // that Is errPrivateFileMissing, and a file that was there a moment ago must not lead to
      // that.
      return Errorf("LAN pairing identity disappeared after inspection: %v", file.error());
    }
    return Errorf("open LAN pairing identity: %w", file.error());
  }
  if (Error err = advancedCheckFileAccess(*file, 0)) return Errorf("protect LAN pairing identity: %w", err);
  // Asks for one byte more than a key has, so a file that grew after the size check fails the test
  // below instead of being cut to 32 bytes.
  Result<std::string> seed = advancedReadFile(*file, 33);
  if (!seed.ok()) return Error::New("invalid LAN pairing identity");
  WipeOnExit<std::string> wipe{*seed};
  if (seed->size() != 32) return Error::New("invalid LAN pairing identity");
  return lanpair::PrivateKeyFromSeed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seed->data()), 32));
}

Error writeLANPairIdentity(const std::string& path, const std::array<uint8_t, 32>& seed) {
  return WritePrefixedFileAtomic(path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()),
                                 kTemporaryPrefix, 0600);
}

Result<lanpair::PrivateKey> loadOrCreateLANPairIdentityFile(const std::string& path) {
  const std::filesystem::path fs_path = PathFromUtf8(path);
  if (!fs_path.is_absolute() || fs_path.lexically_normal() != fs_path) {
    return Error::New("LAN pairing identity requires a canonical absolute path");
  }
  if (Error err = routeSyncStateDirectory(path)) return Errorf("protect LAN pairing identity directory: %w", err);
  Result<lanpair::PrivateKey> existing = readLANPairIdentity(path);
  if (existing.ok() || !existing.error().Is(errPrivateFileMissing)) return existing;

  Result<PrivateFile> lock = lockGatewayFile(path + ".lock", false);
  if (!lock.ok()) return Errorf("lock LAN pairing identity: %w", lock.error());
  struct Unlock {
    const PrivateFile& file;
    ~Unlock() { unlockGatewayFile(file); }
  } unlock{*lock};
  if (Error err = advancedCheckFileAccess(*lock, 0)) return Errorf("protect LAN pairing identity lock: %w", err);
  // A creator killed before its rename left its key material under a temporary name.
  (void)RemovePrefixedWriteLeftovers(path, kTemporaryPrefix);
  // Another process may have created the key while this one waited for nothing.
  existing = readLANPairIdentity(path);
  if (existing.ok() || !existing.error().Is(errPrivateFileMissing)) return existing;

  std::array<uint8_t, 32> seed{};
  WipeOnExit<std::array<uint8_t, 32>> wipe{seed};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return Error::New("cryptographic random source failed");
  if (Error err = writeLANPairIdentity(path, seed)) return Errorf("save LAN pairing identity: %w", err);
  return lanpair::PrivateKeyFromSeed(seed);
}

Result<lanpair::PrivateKey> loadOrCreateLANPairIdentity(const std::string& data_dir) {
  if (data_dir.empty()) return Error::New("LAN pairing identity requires a local configuration directory");
  const std::filesystem::path path = PathFromUtf8(data_dir) / kFolder / kFile;
  // Normalising lets a data_dir with . or .. parts pass the canonical path check; a relative one
  // still fails it.
  return loadOrCreateLANPairIdentityFile(PathToUtf8(path.lexically_normal()));
}

Result<std::string> lanPairPublicKeyText(const std::string& data_dir) {
  Result<lanpair::PrivateKey> key = loadOrCreateLANPairIdentity(data_dir);
  if (!key.ok()) return key.error();
  const std::string text = formatLANPairPublicKey(lanpair::PublicKeyOf(*key));
  // Only the public text is needed from here on, so the private key is wiped before returning.
  lanpair::Wipe(*key);
  return text;
}

}  // namespace velora
