// The shared scenarios of the owned adapter DNS tests: a rig holds one "adapter" at
// kIndex behind some backend and a private temporary folder for the journal. The
// scenarios run on every backend a test file instantiates them with (the in-memory fake
// everywhere, the resolver file on Linux).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/foundation/os/state_store.h"
#include "testsupport/temp_dir.h"

namespace velora::owneddnstest {

using Strings = std::vector<std::string>;
inline constexpr int64_t kIndex = 7;

class Rig {
 public:
  virtual ~Rig() = default;
  virtual AdapterDns& backend() = 0;
  virtual std::string guid() = 0;
  virtual void SetServers(const Strings& servers) = 0;  // as somebody else would
  virtual Strings Servers() = 0;
  virtual void RemoveAdapter() = 0;

  testsupport::TempDir temp{"owned-dns"};
  std::string dir = temp / "state";
  std::string journal = dir + "/" + kWindowsDnsJournalFile;
};

// A backend the scenarios run on: its name (in the test names) and how to make a rig
// whose adapter starts with `servers`.
struct RigKind {
  const char* name;
  std::unique_ptr<Rig> (*make)(const Strings& servers);
  friend void PrintTo(const RigKind& kind, std::ostream* out) { *out << kind.name; }
};

class OwnedAdapterDnsTest : public ::testing::TestWithParam<RigKind> {
 protected:
  std::unique_ptr<Rig> Make(const Strings& servers) { return GetParam().make(servers); }
  static bool JournalExists(const Rig& rig) { return std::filesystem::exists(testsupport::Utf8Path(rig.journal)); }
  void WriteJournal(Rig& rig, windowsDNSState state) { ASSERT_FALSE(WriteDnsJournal(rig.journal, state)); }
};

}  // namespace velora::owneddnstest
