// Without OpenSSL's legacy provider (MD4, DES) every primitive fails with a clear error.
// Its own program: the library context is built once per process, and this one must
// be built while the module directory holds no legacy module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/mschapv2.h"

namespace velora::vpncore {
namespace {

TEST(MissingProviderTest, LegacyProviderAbsentGivesClearError) {
  std::filesystem::path empty = std::filesystem::temp_directory_path() /
                                ("velora-no-modules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  ASSERT_EQ(setenv("OPENSSL_MODULES", empty.c_str(), 1), 0);
  Error ready = CryptoReady();
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(ready.ok());
  EXPECT_TRUE(ready.Is(kErrCryptoUnavailable));
  EXPECT_NE(ready.message().find("legacy provider"), std::string::npos) << ready.message();
  Result<NtHash> hash = NtPasswordHash("clientPass");
  ASSERT_FALSE(hash.ok());
  EXPECT_TRUE(hash.error().Is(kErrCryptoUnavailable));
}

}  // namespace
}  // namespace velora::vpncore
