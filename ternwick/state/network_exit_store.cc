/*
 * Runs each operation as one transaction: locked takes both locks, then the body loads the state,
 * checks it and saves what changed. File and credential backend cannot change in one step, so a
 * reference is written to the file as retired before its bundle is created or deleted, and cleanup
 * deletes whatever is retired. A crash in between leaves at worst a retired reference, which a
 * later install or logout removes. The helpers load, save, bundle and cleanup take no lock
 * themselves and must run inside locked.
 */
#include "ternwick/state/network_exit_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/jsontext/json_dump.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/os_random.h"
#include "internal/runtime/utf8_path.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/state/state_file_lock.h"

namespace velora::ternwick::state {
namespace {

namespace fs = std::filesystem;

bool bundleTokensValid(const exitCredentialBundle& b) {
  return accountapi::exitValidToken(b.SSTP) && accountapi::exitValidToken(b.Refresh);
}

// Each call draws 16 new random bytes, giving 32 hex digits after the key, so a new bundle gets
// its own entry instead of overwriting the live one. The byte 0x3f, for example, becomes "3f".
Result<std::string> newCredentialRef(const std::string& key) {
  uint8_t random[16];
  if (OsRandomBytes(random, sizeof random)) return exitcodes::kCredentialUnavailable;
  static const char* hex = "0123456789abcdef";
  std::string out = std::string(kCredentialRefPrefix) + key + "/";
  for (uint8_t b : random) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The credential references a damaged state file still spells out (at most the state's
// own limit of retired ones): the references name themselves, so they are found in the
// bytes whatever else broke. A file that is no regular file names none.
std::vector<std::string> salvageCredentialRefs(const std::string& path) {
  std::vector<std::string> refs;
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the state file names nothing.
  if (fs::symlink_status(PathFromUtf8(path), ec).type() != fs::file_type::regular) return refs;
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::string bytes(kMaxStateFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const size_t refSize = 113;
  // The search resumes one character after each hit, not after a whole reference, so a cut-off
  // reference directly followed by a complete one does not hide the second.
  for (size_t at = bytes.find(kCredentialRefPrefix); at != std::string::npos && refs.size() < kMaxRetiredRefs;
       at = bytes.find(kCredentialRefPrefix, at + 1)) {
    const std::string ref = bytes.substr(at, refSize);
    if (validExitCredentialRef(ref) && std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
  }
  return refs;
}

}  // namespace

// Empty strings are left out, but expiresAt is written even when signed out, then holding
// zeroTime.
std::string NetworkExitIdentityInfo::MarshalJSON() const {
  nlohmann::ordered_json j;
  if (!AccountLabel.empty()) j["accountLabel"] = AccountLabel;
  j["schemaVersion"] = SchemaVersion;
  j["signedIn"] = SignedIn;
  if (!APIBase.empty()) j["apiBase"] = APIBase;
  if (!OwnerID.empty()) j["ownerID"] = OwnerID;
  if (!DeviceID.empty()) j["deviceID"] = DeviceID;
  j["expiresAt"] = formatRFC3339(ExpiresAt);
  j["enableIPv6"] = EnableIPv6;
  j["resumeOnLaunch"] = ResumeOnLaunch;
  j["requested"] = Requested;
  j["scope"] = Scope;
  j["credentialCleanupRequired"] = CredentialCleanupRequired;
  return jsontext::Dump(j);
}

networkExitStore::networkExitStore(std::string path, std::shared_ptr<CredentialBackend> credentials, WriteFunc write)
    : path_(std::move(path)), credentials_(std::move(credentials)), write_(write ? std::move(write) : writeExitState) {
  // What a writer killed during a save left beside the state file (never a running one's).
  if (!path_.empty()) (void)RemoveAtomicWriteLeftovers(path_);
}

Error networkExitStore::writeExitState(const std::string& path, const std::string& bytes) {
  return WriteFileAtomic(path, bytes, 0600);
}

Error networkExitStore::locked(const Ctx& ctx, const std::function<Error()>& body) {
  std::lock_guard lock(mu_);
  // Checked after the wait for the mutex, so an operation whose context ended meanwhile touches
  // nothing on disk.
  if (ctx->Err()) return exitcodes::kClosed;
  if (path_.empty() || !credentials_) return exitcodes::kCredentialUnavailable;
  std::error_code ec;
  const fs::path folder = PathFromUtf8(path_).parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return exitcodes::kCredentialUnavailable;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // The lock sits on a separate file because an atomic write replaces the state file, and a lock
  // on the replaced file would not hold back whoever opens the new one. It is released before mu_,
  // in reverse order of declaration.
  auto fileLock = lockStateFile(ctx, path_ + ".lock");
  if (!fileLock.ok()) return fileLock.error();
  return body();
}

// The damaged file's code, with the file named for the front ends' advice.
Error networkExitStore::damaged() const {
  return Error::WithPayload(exitcodes::kProtocolRejected.message(), DamagedExitState{path_}, {exitcodes::kProtocolRejected});
}

Result<exitStoredState> networkExitStore::load() {
  std::error_code ec;
  const fs::path p = PathFromUtf8(path_);
  const fs::file_status st = fs::symlink_status(p, ec);
  // Tested before ec, because a missing file may set ec too, and it simply means nobody is signed
  // in.
  if (st.type() == fs::file_type::not_found) return emptyExitState();
  if (ec || st.type() != fs::file_type::regular) return damaged();
  const auto size = fs::file_size(p, ec);
  if (ec || size > kMaxStateFileBytes) return damaged();
  std::ifstream in(p, std::ios::binary);
  if (!in) return exitcodes::kCredentialUnavailable;
  // One byte more than the limit, so a file that grew after the size check is noticed: 32768 bytes
  // pass, 32769 are damaged.
  std::string bytes(kMaxStateFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short file sets the end and fail bits as a matter of course; only the bad bit means a read
  // error.
  if (in.bad()) return exitcodes::kCredentialUnavailable;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxStateFileBytes) return damaged();
  Result<exitStoredState> decoded = decodeExitState(bytes);
  if (!decoded.ok() && decoded.error().Is(exitcodes::kProtocolRejected)) return damaged();
  return decoded;
}

// Nothing is validated here. A caller that saved, say, its live reference among the retired ones
// would make the next load report the file as damaged.
Error networkExitStore::save(const exitStoredState& s) {
  if (write_(path_, encodeExitState(s))) return exitcodes::kCredentialUnavailable;
  return {};
}

// Separates two kinds of failure: a bundle that is missing, too large or unreadable is
// credential_unavailable, while one that reads well but names another identity or holds malformed
// tokens is identity_conflict.
Result<exitCredentialBundle> networkExitStore::bundle(const exitStoredState& s) {
  if (!s.Identity) return exitcodes::kIdentityRequired;
  auto secret = credentials_->Get(s.CredentialRef);
  if (!secret.ok() || secret->size() > kMaxBundleBytes) return exitcodes::kCredentialUnavailable;
  auto b = decodeBundle(*secret);
  if (!b) return exitcodes::kCredentialUnavailable;
  const exitIdentityRecord& id = *s.Identity;
  if (b->APIBase != id.APIBase || b->Owner != id.OwnerID || b->Device != id.DeviceID || b->Hardware != id.HardwareID ||
      !bundleTokensValid(*b)) {
    return exitcodes::kIdentityConflict;
  }
  return *b;
}

Error networkExitStore::cleanup(exitStoredState& s) {
  std::vector<std::string> kept;
  for (const std::string& ref : s.RetiredRefs) {
    Error err = credentials_->Delete(ref);
    // A bundle already gone counts as deleted, so a cleanup repeated after a crash can finish.
    if (err && !err.Is(kErrCredentialNotFound)) kept.push_back(ref);
  }
  const bool anyKept = !kept.empty();
  s.RetiredRefs = std::move(kept);
  // Saved after the deletions: in the other order a crash would leave bundles that no file names.
  // With three references and one refusal, the file keeps that one and the result is
  // credential_unavailable.
  if (Error err = save(s)) return err;
  return anyKept ? exitcodes::kCredentialUnavailable : Error{};
}

Result<networkExitStore::ReadResult> networkExitStore::read(const Ctx& ctx) {
  ReadResult out;
  Error err = locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    out.state = *s;
    auto b = bundle(*s);
    if (!b.ok()) return b.error();
    out.bundle = *b;
    return {};
  });
  if (err) return err;
  return out;
}

// Does not fetch the bundle, so unlike read it also succeeds when nobody is signed in or the
// secret cannot be fetched.
Result<exitStoredState> networkExitStore::metadata(const Ctx& ctx) {
  exitStoredState out;
  Error err = locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    out = *s;
    return {};
  });
  if (err) return err;
  return out;
}

// Replaces identity and bundle in two saves around one credential write: first the new reference
// as retired, then the secret, then the state that makes it live and retires the old one. At each
// point the file names every bundle that may exist.
Error networkExitStore::install(const Ctx& ctx, const std::string& expectedKey, bool keepIntent,
                                const exitIdentityRecord& record, const exitCredentialBundle& newBundle,
                                const std::optional<std::string>& expectedSSTP) {
  return locked(ctx, [&]() -> Error {
    auto loaded = load();
    if (!loaded.ok()) return loaded.error();
    exitStoredState current = *loaded;
    if (!expectedKey.empty() && (!current.Identity || current.Identity->key() != expectedKey)) {
      return exitcodes::kIdentityConflict;
    }
    // Older leftovers must go first; if one cannot be deleted, the install stops before anything
    // new is created.
    if (!current.RetiredRefs.empty()) {
      if (Error err = cleanup(current)) return err;
    }
    if (keepIntent) {
      auto stored = bundle(current);
      if (!stored.ok()) return stored.error();
      // The caller refreshed from a particular token; a different stored one means another refresh
      // got in between, and its result must not be overwritten.
      if (expectedSSTP && stored->SSTP != *expectedSSTP) return exitcodes::kIdentityConflict;
      // With the same secrets and control URL only the record, such as its expiry, is rewritten
      // and the reference stays. The identity can be dereferenced because bundle fails without
      // one.
      if (*stored == newBundle && current.Identity->ControlURL == record.ControlURL) {
        current.Identity = record;
        return save(current);
      }
    }
    auto ref = newCredentialRef(record.key());
    if (!ref.ok()) return ref.error();
    const std::string secret = encodeBundle(newBundle);
    if (secret.size() > kMaxBundleBytes) return exitcodes::kCredentialUnavailable;

    exitStoredState pending = current;
    pending.RetiredRefs.push_back(*ref);
    if (Error err = save(pending)) return err;
    // On failure the cleanup of pending deletes whatever was stored and writes the earlier state
    // back without the new reference.
    if (credentials_->Set(*ref, secret)) {
      (void)cleanup(pending);
      return exitcodes::kCredentialUnavailable;
    }
    exitStoredState next = emptyExitState();
    next.Identity = record;
    next.CredentialRef = *ref;
    // The IPv6 choice carries over only to the same origin, owner and device; another identity
    // starts with it off.
    if (current.Identity && current.Identity->key() == record.key()) next.EnableIPv6 = current.EnableIPv6;
    if (keepIntent) {
      next.ResumeOnLaunch = current.ResumeOnLaunch;
      next.Requested = current.Requested;
    }
    // One save makes the new reference live and the old one retired, so the file never lacks a
    // usable reference in between.
    if (!current.CredentialRef.empty()) next.RetiredRefs = {current.CredentialRef};
    if (Error err = save(next)) {
      (void)cleanup(pending);
      return err;
    }
    // An error from here concerns only the old bundle: the new identity is already saved.
    if (!next.RetiredRefs.empty()) return cleanup(next);
    return {};
  });
}

Error networkExitStore::setIntent(const Ctx& ctx, const std::string& key, bool requested, bool resumeOnLaunch) {
  return locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    if (!s->Identity || s->Identity->key() != key) return exitcodes::kIdentityConflict;
    // Only switching on needs a usable bundle, so a stop can be recorded even when the secret
    // cannot be fetched.
    if (requested) {
      if (auto b = bundle(*s); !b.ok()) return b.error();
    }
    s->Requested = requested;
    s->ResumeOnLaunch = resumeOnLaunch;
    return save(*s);
  });
}

Error networkExitStore::setIPv6(const Ctx& ctx, bool enabled) {
  return locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    if (!s->Identity) return exitcodes::kIdentityRequired;
    // The setting is fixed while a run is requested; the intent has to be cleared first.
    if (s->Requested) return exitcodes::kAlreadyRunning;
    s->EnableIPv6 = enabled;
    return save(*s);
  });
}

Result<exitStoredState> networkExitStore::beginRun(const Ctx& ctx, std::optional<bool> ipv6,
                                                   std::optional<bool> resumeOnLaunch) {
  exitStoredState out;
  Error err = locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    if (auto b = bundle(*s); !b.ok()) return b.error();
    // A given value is refused during a requested run even if it equals the stored one. Without a
    // value, a repeated call passes and leaves the setting alone.
    if (ipv6) {
      if (s->Requested) return exitcodes::kAlreadyRunning;
      s->EnableIPv6 = *ipv6;
    }
    if (resumeOnLaunch) s->ResumeOnLaunch = *resumeOnLaunch;
    s->Requested = true;
    if (Error e = save(*s)) return e;
    // Copied only after the save, so the caller never starts from a state that did not reach the
    // disk.
    out = *s;
    return {};
  });
  if (err) return err;
  return out;
}

Result<LogoutOutcome> networkExitStore::logout(const Ctx& ctx) {
  LogoutOutcome outcome;
  Error err = locked(ctx, [&]() -> Error {
    auto s = load();
    exitStoredState current;
    if (!s.ok()) {
      if (!s.error().Is(exitcodes::kProtocolRejected)) return s.error();
      // A damaged file would refuse sign-out forever: move it aside and sign out from
      // nothing. The bundles it still names are retired with it, so no device token
      // outlives the sign-out.
      const std::vector<std::string> named = salvageCredentialRefs(path_);
      std::error_code ec;
      const std::string aside = path_ + ".damaged";
      // The references were collected before this, because afterwards nothing is left at path_ to
      // read them from.
      fs::rename(PathFromUtf8(path_), PathFromUtf8(aside), ec);
      if (ec) return exitcodes::kCredentialUnavailable;
      outcome.damagedMovedTo = aside;
      current = emptyExitState();
      current.RetiredRefs = named;
    } else {
      current = *s;
    }
    // Dropping the identity and retiring its reference happen in one save, so the sign-out holds
    // even if a deletion then fails. The error is still reported, and another logout tries the
    // remaining references again.
    exitStoredState next = emptyExitState();
    next.RetiredRefs = current.RetiredRefs;
    if (!current.CredentialRef.empty()) next.RetiredRefs.push_back(current.CredentialRef);
    if (Error e = save(next)) return e;
    return cleanup(next);
  });
  if (err) return err;
  return outcome;
}

Result<NetworkExitIdentityInfo> networkExitStore::info(const Ctx& ctx) {
  NetworkExitIdentityInfo out;
  Error err = locked(ctx, [&]() -> Error {
    auto s = load();
    if (!s.ok()) return s.error();
    out.EnableIPv6 = s->EnableIPv6;
    out.ResumeOnLaunch = s->ResumeOnLaunch;
    out.Requested = s->Requested;
    out.CredentialCleanupRequired = !s->RetiredRefs.empty();
    // Nobody signed in is a normal answer: SignedIn stays false, while a pending cleanup is still
    // shown.
    if (!s->Identity) return {};
    // An identity whose bundle cannot be used gives an error, not a signed-in answer.
    if (auto b = bundle(*s); !b.ok()) return b.error();
    out.SignedIn = true;
    out.AccountLabel = s->Identity->AccountLabel;
    out.APIBase = s->Identity->APIBase;
    out.OwnerID = s->Identity->OwnerID;
    out.DeviceID = s->Identity->DeviceID;
    out.ExpiresAt = s->Identity->ExpiresAt;
    return {};
  });
  if (err) return err;
  return out;
}

// The token reference lacks the random part of the credential reference, so it stays valid when a
// refresh rotates the bundle, and the caller gets the current token.
Result<std::string> networkExitStore::Read(const Ctx& ctx, const std::string& tokenReference) {
  auto r = read(ctx);
  if (!r.ok()) return r.error();
  if (!r->state.Identity || r->state.Identity->tokenReference() != tokenReference) {
    return exitcodes::kIdentityConflict;
  }
  return r->bundle.SSTP;
}

}  // namespace velora::ternwick::state
