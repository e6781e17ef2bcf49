// The records of the network exit's state file and credential bundles, their JSON forms
// and the validity rules that every load checks.
//
// Plain values; pure functions: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/accountapi/exit_time.h"

namespace velora::ternwick::state {

using accountapi::SysTime;
using accountapi::formatRFC3339;
using accountapi::parseRFC3339;
using accountapi::zeroTime;

inline constexpr size_t kMaxStateFileBytes = 32768;
inline constexpr size_t kMaxBundleBytes = 2400;
inline constexpr size_t kMaxRetiredRefs = 16;
inline constexpr const char* kCredentialRefPrefix = "network-exit/v1/";
inline constexpr const char* kPlatformPool = "platform_pool";


struct exitIdentityRecord {
  std::string AccountLabel, APIBase, OwnerID, DeviceID, HardwareID, ControlURL;
  SysTime ExpiresAt = zeroTime();

  std::string key() const;  // the identity key
  std::string tokenReference() const { return kCredentialRefPrefix + key(); }
  friend bool operator==(const exitIdentityRecord&, const exitIdentityRecord&) = default;
};

struct exitStoredState {
  int SchemaVersion = 1;
  std::optional<exitIdentityRecord> Identity;
  std::string CredentialRef;
  std::vector<std::string> RetiredRefs;
  bool EnableIPv6 = false, ResumeOnLaunch = false, Requested = false;
  std::string Scope = kPlatformPool;
  friend bool operator==(const exitStoredState&, const exitStoredState&) = default;
};

exitStoredState emptyExitState();

// The state file's text: two-space indentation, no final newline.
std::string encodeExitState(const exitStoredState& s);
// Decodes and validates the state file's bytes; schemaVersion 0 or absent is the empty
// state. Every refusal is protocol_rejected.
Result<exitStoredState> decodeExitState(const std::string& bytes);
// The validity rules of a decoded state.
Error validateExitState(const exitStoredState& s);

struct exitCredentialBundle {
  std::string APIBase, Owner, Device, Hardware, SSTP, Refresh;
  friend bool operator==(const exitCredentialBundle&, const exitCredentialBundle&) = default;
};
std::string encodeBundle(const exitCredentialBundle& b);
std::optional<exitCredentialBundle> decodeBundle(const std::string& text);
// Prints of a bundle never show its secrets.
inline const char* describe(const exitCredentialBundle&) { return "[network exit credential]"; }

// "network-exit/v1/<64 hex>/<32 hex>" (113 characters, hex of either case).
bool validExitCredentialRef(const std::string& ref);

}  // namespace velora::ternwick::state
