// One account lease that the exit may serve, as the control service's sync lists it.
//
// Carries the account's password verifier (an NT hash, as good as the password for
// MS-CHAPv2): every formatted form is "[exit account]", and holders wipe it with Wipe
// when they replace or drop a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velora::ternwick::controlapi {

struct Account {
  std::string LeaseID;                  // "lease_id"
  std::string AccountID;                // "account_id"
  std::string Username;                 // "username"
  std::string Verifier;                 // "password_verifier": "nt-hash:" + 32 hex digits
  std::string AuthProtocol;             // "auth_protocol"
  std::string AssignedIP;               // "assigned_ip"
  std::string ServerIP;                 // "server_ip"
  std::vector<std::string> DNSServers;  // "dns_servers"
  int64_t MaxSessions = 0;              // "max_sessions"
  std::chrono::system_clock::time_point ExpiresAt{};  // "expires_at"
  int64_t ConfigVersion = 0;            // "config_version"

  std::string String() const { return "[exit account]"; }
  // Equal in every field but ExpiresAt and ConfigVersion.
  bool SameLease(const Account& other) const {
    return LeaseID == other.LeaseID && AccountID == other.AccountID && Username == other.Username &&
           Verifier == other.Verifier && AuthProtocol == other.AuthProtocol && AssignedIP == other.AssignedIP &&
           ServerIP == other.ServerIP && DNSServers == other.DNSServers && MaxSessions == other.MaxSessions;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Account&) { return os << "[exit account]"; }

// Overwrites the verifier's bytes with zeros (through a volatile pointer, so the store is
// not optimised away) and empties it.
void Wipe(Account& account);
void Wipe(std::vector<Account>& accounts);

}  // namespace velora::ternwick::controlapi
