/*
 * Replaces an adapter's DNS servers and later gives the previous ones back, using a journal file
 * as the proof of what was changed. An install first settles any older journal, reads the adapter,
 * writes the journal, then writes the servers and reads them back. Recovery reads the journal,
 * checks that the adapter is still the same one, and restores only what still shows the installed
 * servers. The public methods take one lock and share RecoverLocked, which expects it to be held.
 */
#include "desktop/network/adapterdns/owned_adapter_dns.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// One lock for the whole process, shared by all instances whatever their journal path. It is not
// recursive, so code holding it must call RecoverLocked and not recoverWindowsDNS.
std::mutex& OwnedDnsLock() {
  static std::mutex lock;
  return lock;
}

std::string Bracketed(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

// Version 2: per family, the previous entries where the adapter still shows the
// expected ones, else the adapter's own.
// A resolver file may interleave the families, so a target that holds the previous or
// the current servers of both families keeps that list's order.
std::vector<std::string> DualStackTarget(const windowsDNSState& journal, const std::vector<std::string>& current) {
  std::vector<std::string> target;
  std::vector<std::string> current_by_family;
  bool all_ours = true;
  for (bool v6 : {false, true}) {
    const auto now = windowsFamilyServers(current, v6);
    const auto expected = windowsFamilyServers(journal.expected, v6);
    // The IPv6 side also counts as ours when neither list has real servers, so placeholders shown
    // in place of an empty list do not pass for someone else's change.
    const bool ours = now == expected || (v6 && windowsNoIPv6Servers(now) && windowsNoIPv6Servers(expected));
    all_ours = all_ours && ours;
    const auto part = ours ? windowsFamilyServers(journal.previous, v6) : now;
    target.insert(target.end(), part.begin(), part.end());
    current_by_family.insert(current_by_family.end(), now.begin(), now.end());
  }
  if (all_ours) return journal.previous;
  // Equal here means that the target holds the current servers and differs at most in how the
  // families are mixed, so the current order stays.
  return target == current_by_family ? current : target;
}

}  // namespace

OwnedAdapterDns::OwnedAdapterDns(AdapterDns& backend, std::string journal_path, bool dual_stack)
    : backend_(backend), journal_path_(std::move(journal_path)), dual_stack_(dual_stack) {}

Error OwnedAdapterDns::recoverWindowsDNS() {
  std::lock_guard<std::mutex> hold(OwnedDnsLock());
  return RecoverLocked();
}

Error OwnedAdapterDns::installWindowsDNS(int64_t index, const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> hold(OwnedDnsLock());
  // Must come before the baseline is read: otherwise servers left by an earlier install would be
  // journaled as the previous ones, and the real ones overwritten.
  if (Error err = RecoverLocked()) return err;
  auto configured = windowsConfiguredDNS(servers);
  if (!configured.ok()) return configured.error();
  if (configured->includes_ipv6 && !dual_stack_) return Error::New("IPv6 DNS requires a negotiated IPv6 tunnel");
  const bool both = configured->includes_ipv6 || backend_.OwnsAllFamilies();
  if (configured->servers.empty() || index <= 0) {
    return Error::New("Windows DNS requires an adapter and server addresses");
  }
  auto baseline = backend_.Read(index, both);
  if (!baseline.ok()) return baseline.error();
  if (!baseline->Exists) return Error::New("Windows DNS adapter is absent");
  // Nothing changes, so nothing is owned: without a journal, a later recovery leaves these servers
  // alone.
  if (baseline->Servers == configured->servers) return {};

  auto original = backend_.Original();
  if (!original.ok()) return original.error();
  windowsDNSState journal{both ? 2 : 1, index, baseline->InterfaceGUID, baseline->Servers, configured->servers,
                          std::move(*original)};
  // The journal goes first, so a process that stops after changing the servers leaves a record to
  // restore from.
  if (Error err = WriteDnsJournal(journal_path_, journal)) return err;
  Error err = backend_.Write(configured->servers, baseline->Servers, journal);
  if (!err) {
    // The write counts only once the same adapter shows the servers; placeholders beside an IPv4
    // list are tolerated when both families are owned.
    auto readback = backend_.Read(index, both);
    if (!readback.ok()) {
      err = readback.error();
    } else if (!readback->Exists || readback->InterfaceGUID != journal.interface_guid ||
               !windowsRestoredDNSMatches(readback->Servers, configured->servers, both)) {
      err = Error::New("Windows DNS write could not be verified");
    }
  }
  // An IPv4-only failure keeps its journal for the next recovery; with IPv6 the
  // half-written state is undone at once.
  if (err && both) return Error::Join({err, RecoverLocked()});
  // On success the journal stays in place, as it is what a later recovery restores from.
  return err;
}

Result<std::optional<windowsDNSState>> OwnedAdapterDns::ReadTrustedJournal() {
  auto read = ReadDnsJournal(journal_path_);
  // A missing journal is passed on as a success without a value, so callers test for both.
  if (!read.ok() || !read->has_value()) return read;
  const windowsDNSState& journal = **read;
  // A missing version or index decodes as 0 and is refused here. An empty expected list is refused
  // as well, since an install requires servers, but an empty previous list is valid and means
  // automatic servers.
  if ((journal.version != 1 && journal.version != 2) || journal.interface_index <= 0 ||
      !validWindowsInterfaceGUID(journal.interface_guid) || journal.expected.empty()) {
    return Error::New("invalid Windows DNS ownership state");
  }
  const bool both = journal.version == 2;
  Error previous_err = validateWindowsDNSFamily(journal.previous, both);
  Error expected_err = validateWindowsDNSFamily(journal.expected, both);
  if (previous_err || expected_err) return Error::Join({previous_err, expected_err});
  return read;
}

Error OwnedAdapterDns::recoverWindowsDNSForRepair(std::string& notice) {
  std::lock_guard<std::mutex> hold(OwnedDnsLock());
  auto trusted = ReadTrustedJournal();
  // A journal that passes the checks takes the normal recovery, and its errors are returned
  // without moving the file.
  if (trusted.ok()) return RecoverLocked();
  const std::string aside = journal_path_ + ".untrusted";
  std::error_code ec;
  // The rename keeps the content and frees the journal path, so the next recovery finds nothing to
  // restore. An earlier file of that name is replaced.
  std::filesystem::rename(PathFromUtf8(journal_path_), PathFromUtf8(aside), ec);
  if (ec) return Errorf("move untrusted DNS journal aside: %s (%s)", ec.message(), trusted.error().message());
  notice = Errorf("untrusted DNS journal moved to %s, DNS servers left unchanged: %s", aside,
                  trusted.error().message())
               .message();
  return {};
}

Error OwnedAdapterDns::RecoverLocked() {
  auto read = ReadTrustedJournal();
  if (!read.ok()) return read.error();
  if (!read->has_value()) return {};
  const windowsDNSState& journal = **read;
  const bool both = journal.version == 2;

  auto current = backend_.Read(journal.interface_index, both);
  if (!current.ok()) return current.error();
  // An index can pass to another adapter, which the GUID reveals. The journal's claim is then
  // dropped without touching the servers.
  if (!current->Exists || current->InterfaceGUID != journal.interface_guid) return RemoveDnsJournal(journal_path_);

  std::vector<std::string> target;
  if (both) {
    target = DualStackTarget(journal, current->Servers);
  } else {
    // Any difference in the IPv4 list means that someone else has set it since, and their choice
    // stays.
    if (current->Servers != journal.expected) return RemoveDnsJournal(journal_path_);
    target = journal.previous;
  }
  // With the original record journaled, the backend is asked even when the servers
  // already match: a restore cut short may have left its bytes unfinished.
  if (windowsRestoredDNSMatches(current->Servers, target, both) && journal.original.empty()) {
    return RemoveDnsJournal(journal_path_);
  }
  // From here an error returns with the journal still in place, so a later recovery can try again.
  if (Error err = backend_.Write(target, current->Servers, journal)) return err;
  auto after = backend_.Read(journal.interface_index, both);
  if (!after.ok()) return after.error();
  // An adapter that vanished or was replaced after the write cannot be compared, so the journal is
  // removed as in the check before the write.
  if (after->Exists && after->InterfaceGUID == journal.interface_guid &&
      !windowsRestoredDNSMatches(after->Servers, target, both)) {
    return Errorf("Windows adapter DNS restoration could not be verified: expected %s, observed %s",
                  Bracketed(target), Bracketed(after->Servers));
  }
  return RemoveDnsJournal(journal_path_);
}

}  // namespace velora
