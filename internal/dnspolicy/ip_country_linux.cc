// The Linux IP-to-country lookup: Debian's libloc reading the database of the
// libloc-database package, opened once and read-only.
// libloc's headers declare C functions without a C++ guard.
extern "C" {
#include <libloc/database.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/dnspolicy/ip_country.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

class LibLocLookup : public IpCountryLookup {
 public:
  LibLocLookup(loc_ctx* ctx, loc_database* db) : ctx_(ctx), db_(db) {}
  ~LibLocLookup() override {
    loc_database_unref(db_);
    loc_unref(ctx_);
  }

  std::string Country(std::span<const uint8_t> address) const override {
    in6_addr a{};
    if (address.size() == 4) {
      a.s6_addr[10] = a.s6_addr[11] = 0xFF;
      std::memcpy(&a.s6_addr[12], address.data(), 4);
    } else if (address.size() == 16) {
      std::memcpy(&a.s6_addr[0], address.data(), 16);
    } else {
      return {};
    }
    // libloc counts references without atomics, so lookups take turns.
    std::lock_guard lock(mu_);
    loc_network* network = nullptr;
    if (loc_database_lookup(db_, &a, &network) != 0 || network == nullptr) return {};
    const char* code = loc_network_get_country_code(network);
    std::string out = code != nullptr ? code : "";
    loc_network_unref(network);
    return out;
  }

 private:
  mutable std::mutex mu_;
  loc_ctx* ctx_;
  loc_database* db_;
};

}  // namespace

std::string DefaultIpCountryDatabase() { return "/usr/share/libloc-location/location.db"; }

Result<std::shared_ptr<const IpCountryLookup>> OpenIpCountryDatabase(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open IP country database %q: %s", path, std::strerror(errno));
  loc_ctx* ctx = nullptr;
  if (loc_new(&ctx) != 0) {
    std::fclose(f);
    return Errorf("open IP country database %q: cannot start libloc", path);
  }
  loc_database* db = nullptr;
  const int rc = loc_database_new(ctx, &db, f);
  std::fclose(f);  // libloc maps what it needs
  if (rc != 0 || db == nullptr) {
    loc_unref(ctx);
    return Errorf("open IP country database %q: not a valid location database", path);
  }
  return std::shared_ptr<const IpCountryLookup>(std::make_shared<LibLocLookup>(ctx, db));
}

}  // namespace velora::dnspolicy
