// The adapter-DNS backend of Linux: the resolver file of the namespace the program runs
// in. Its servers are its "nameserver" lines; a write rewrites only those lines, in
// place (ip netns exec bind-mounts the file, so a renamed file would reach only
// processes started later).
//
// The file outlives the tunnel adapter, so its identity is computed from the journal's
// interface index and the file's path: a recovery judges ownership by the file's servers
// against what it wrote, not by whether the adapter still exists.
//
// A symbolic link is refused and left alone; every server text must be an IP address.
// Called only under the owned-DNS lock.
#pragma once

#include <string>

#include "desktop/network/adapterdns/adapter_dns.h"

namespace velora {

class ResolverFileDns : public AdapterDns {
 public:
  explicit ResolverFileDns(std::string path);

  // glibc walks the nameserver lines in order, and on to the next server after a
  // refusal, a failure or a time-out (and on every query with "options rotate"): a server
  // left behind the configured ones would hear the names, so an install owns every line.
  bool OwnsAllFamilies() const override { return true; }
  // Without both families only the IPv4 servers are reported and replaced; the other
  // nameserver lines stay.
  Result<windowsAdapterDNS> Read(int64_t index, bool both_families) override;
  // The file's bytes (at most 64 KiB).
  Result<std::string> Original() override;
  // A restore of a journal with the original bytes writes those bytes back unchanged
  // while the file still holds what the install wrote or the original itself (trailing
  // blank lines aside); otherwise only the nameserver lines are rewritten.
  Error Write(const std::vector<std::string>& servers,
              const std::optional<std::vector<std::string>>& expected_current,
              const windowsDNSState& journal) override;

 private:
  std::string path_;
};

}  // namespace velora
