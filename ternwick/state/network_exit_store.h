// The network exit's state store: the signed-in identity and the run intent in
// "network-exit-v1.json" (never a secret), the device's secrets as one credential
// bundle under a rotating reference in the credential backend.
//
// Every operation takes the in-process mutex, then the byte lock of the lock file
// (waiting until the caller's context ends), loads and validates the whole file, changes
// it and writes it back atomically. Lock order: `mu_`, then the file lock. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/runtime/context.h"
#include "ternwick/state/credential_backend.h"
#include "ternwick/state/exit_state.h"

namespace velora::ternwick::state {

inline constexpr const char* kStateFileName = "network-exit-v1.json";

// The identity record the host gives the page and the console prints.
struct NetworkExitIdentityInfo {
  std::string AccountLabel;
  int SchemaVersion = 1;
  bool SignedIn = false;
  std::string APIBase, OwnerID, DeviceID;
  SysTime ExpiresAt = zeroTime();
  bool EnableIPv6 = false, ResumeOnLaunch = false, Requested = false;
  std::string Scope = kPlatformPool;
  bool CredentialCleanupRequired = false;

  std::string MarshalJSON() const;  // compact, keys in the record's order
};

// Carried by the "protocol_rejected" of a state file that cannot be read: which file.
// Nothing was changed; sign-out sets the file aside.
struct DamagedExitState {
  std::string path;
};

struct LogoutOutcome {
  // The damaged state file that sign-out moved aside ("<file>.damaged"), or "".
  // The credential bundles it named are removed with the sign-out.
  std::string damagedMovedTo;
};

class networkExitStore {
 public:
  using WriteFunc = std::function<Error(const std::string& path, const std::string& bytes)>;

  // `path` is the state file ("" when the data folder is unknown); `credentials` may be
  // null (every operation is then credential_unavailable).
  networkExitStore(std::string path, std::shared_ptr<CredentialBackend> credentials, WriteFunc write = nullptr);

  struct ReadResult {
    exitStoredState state;
    exitCredentialBundle bundle;
  };
  Result<ReadResult> read(const Ctx& ctx);
  Result<exitStoredState> metadata(const Ctx& ctx);
  // expectedKey "" for a sign-in; keepIntent and expectedSSTP for a grant refresh.
  Error install(const Ctx& ctx, const std::string& expectedKey, bool keepIntent, const exitIdentityRecord& record,
                const exitCredentialBundle& bundle, const std::optional<std::string>& expectedSSTP = std::nullopt);
  Error setIntent(const Ctx& ctx, const std::string& key, bool requested, bool resumeOnLaunch);
  Error setIPv6(const Ctx& ctx, bool enabled);
  Result<exitStoredState> beginRun(const Ctx& ctx, std::optional<bool> ipv6, std::optional<bool> resumeOnLaunch);
  // Signs out. A state file that fails validation is moved aside first (the outcome
  // names where), so a damaged file never locks the user in.
  Result<LogoutOutcome> logout(const Ctx& ctx);
  Result<NetworkExitIdentityInfo> info(const Ctx& ctx);
  // The SSTP device token of the signed-in identity for its token reference.
  Result<std::string> Read(const Ctx& ctx, const std::string& tokenReference);

  // The default writer: WriteFileAtomic with owner-only permission.
  static Error writeExitState(const std::string& path, const std::string& bytes);

 private:
  Error locked(const Ctx& ctx, const std::function<Error()>& body);
  Result<exitStoredState> load();
  Error damaged() const;
  Error save(const exitStoredState& s);
  Result<exitCredentialBundle> bundle(const exitStoredState& s);
  Error cleanup(exitStoredState& s);

  std::mutex mu_;
  const std::string path_;
  const std::shared_ptr<CredentialBackend> credentials_;
  const WriteFunc write_;
};

}  // namespace velora::ternwick::state
