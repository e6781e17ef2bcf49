// A session request for a relay at `host`:443 with a valid command and account.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ternwick/exit/runtime.h"

namespace velora::ternwick::exit {

// The lease, account, user name and assigned IP appear in both the account and the command and
// must be changed together: a test that alters just the account's user name gets
// "protocol_rejected".
inline SessionRequest RelaySessionRequest(const std::shared_ptr<NetworkPath>& path, const std::string& host) {
  SessionRequest r;
  r.Network = path;
  // Five seconds, in step with the command's ExpiresInMS of 5000.
  r.Deadline = WallClock::now() + std::chrono::seconds(5);
  r.Account.LeaseID = "lease-1";
  r.Account.AccountID = "acct-1";
  r.Account.Username = "alice";
  r.Account.AssignedIP = "10.8.0.2";
  r.Account.ExpiresAt = WallClock::now() + std::chrono::hours(1);
  control::Command& c = r.Command;
  c.Command = "SSTP_SESSION_OPEN";
  c.StreamType = "sstp";
  c.SessionID = "sess-1";
  c.LeaseID = "lease-1";
  c.AccountID = "acct-1";
  c.Username = "alice";
  c.AssignedIP = "10.8.0.2";
  c.GatewayID = "gw-1";
  c.DeviceID = "dev-1";
  c.ExpiresInMS = 5000;
  c.OneTimeToken = "ott-1";
  c.DataHost = host;
  c.DataPort = 443;
  // Has the length of a SHA-256 digest in hex, 64 digits, but is a filler value.
  c.PublicCertificateSHA256 = std::string(64, 'a');
  return r;
}

}  // namespace velora::ternwick::exit
