// Crash-safe ownership of one adapter's DNS servers: the journal is written before the
// servers change, the change is proven by reading it back, and a recovery gives back
// only what the adapter still shows as this program wrote it; whatever somebody else
// changed meanwhile stays, and the journal is dropped.
//
// Install and recovery hold one process-wide lock for their whole run, so at most one
// ownership exists at a time and an install always restores the previous one first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

class OwnedAdapterDns {
 public:
  // `journal_path` is normally networkStatePath(kWindowsDnsJournalFile); `dual_stack`
  // says whether an IPv6 tunnel was negotiated (IPv6 servers need one).
  OwnedAdapterDns(AdapterDns& backend, std::string journal_path, bool dual_stack);

  Error installWindowsDNS(int64_t index, const std::vector<std::string>& servers);
  Error recoverWindowsDNS();
  // The repair path's recovery: a journal that cannot be trusted (unreadable, or not
  // describing a valid ownership) would block every install and recovery, so it is
  // renamed aside to `<journal>.untrusted` for inspection and no DNS is changed; `notice`
  // then says so. Any other journal is recovered as usual.
  Error recoverWindowsDNSForRepair(std::string& notice);

 private:
  Error RecoverLocked();
  // nullopt when there is no journal; an error when it is unreadable or untrusted.
  Result<std::optional<windowsDNSState>> ReadTrustedJournal();

  AdapterDns& backend_;
  std::string journal_path_;
  bool dual_stack_;
};

}  // namespace velora
