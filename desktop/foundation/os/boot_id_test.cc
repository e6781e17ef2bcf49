/*
 * Checks the boot identity first with made-up query answers and texts, then against the running
 * kernel. FixedQuery stands in for the Windows call, so the byte order, the refusals and the
 * context checks are tested without that system. The last test compares currentBootID with the
 * Linux boot_id file and so needs that file to exist.
 */
#include "desktop/foundation/os/boot_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velora {
namespace {

// The lambda captures by copy, so it stays usable after this function returns; only the counter
// behind `calls` must outlive it.
BootEnvironmentQuery FixedQuery(std::array<uint8_t, 16> id, uint32_t length, int* calls = nullptr) {
  return [=](windowsBootEnvironmentInformation* record, uint32_t* returned) -> Error {
    if (calls) ++*calls;
    record->BootIdentifier = id;
    *returned = length;
    return Error();
  };
}

constexpr std::array<uint8_t, 16> kSampleId = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(BootIdentity, FormatsTheIdentifierAsALowerCaseGuid) {
  Result<std::string> id = windowsBootIDFromQuery(Context::Background(), FixedQuery(kSampleId, 32));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "boot-guid:v1:00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id->size(), 49u);
  // The same values in rising order come out with the first three groups reversed and the last
  // eight bytes as stored, so the swap depends on position alone.
  std::array<uint8_t, 16> stored = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(FormatBootGuid(stored), "33221100-5544-7766-8899-aabbccddeeff");
}

TEST(BootIdentity, RefusesBadQueryAnswers) {
  struct Case {
    std::array<uint8_t, 16> id;
    uint32_t length;
    const char* message;
  };
  // The wrong lengths lie on both sides of 32 and carry a valid identifier, so only the size check
  // can refuse them; the zero identifier has the right length for the same reason.
  const Case cases[] = {
      {kSampleId, 24, "Windows boot session identity has an unsupported response size"},
      {kSampleId, 40, "Windows boot session identity has an unsupported response size"},
      {{}, 32, "Windows boot session identity is unavailable"},
  };
  for (const Case& c : cases) {
    Result<std::string> id = windowsBootIDFromQuery(Context::Background(), FixedQuery(c.id, c.length));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), c.message);
  }
  Error denied = Error::New("access denied");
  Result<std::string> failed = windowsBootIDFromQuery(
      Context::Background(), [&](windowsBootEnvironmentInformation*, uint32_t*) { return denied; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Windows boot session identity: access denied");
  // The added prefix must not hide the cause from callers that test for it.
  EXPECT_TRUE(failed.error().Is(denied));
}

TEST(BootIdentity, AContextEndedBeforeOrDuringTheQueryWins) {
  Ctx done = Context::WithCancel(Context::Background());
  done->Cancel();
  int calls = 0;
  Result<std::string> before = windowsBootIDFromQuery(done, FixedQuery(kSampleId, 32, &calls));
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(kErrCanceled));
  // A context that has already ended must keep the query from running at all.
  EXPECT_EQ(calls, 0);

  Ctx during = Context::WithCancel(Context::Background());
  Result<std::string> meanwhile =
      windowsBootIDFromQuery(during, [&](windowsBootEnvironmentInformation* r, uint32_t* n) {
        // Cancels and then answers correctly, so only the context check after the query can give
        // the expected error.
        during->Cancel();
        r->BootIdentifier = kSampleId;
        *n = 32;
        return Error();
      });
  ASSERT_FALSE(meanwhile.ok());
  EXPECT_TRUE(meanwhile.error().Is(kErrCanceled));
}

TEST(BootIdentity, LinuxTextIsNormalisedAndChecked) {
  Result<std::string> id = linuxBootIDFromText("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "boot-guid:v1:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  // The empty text and the one without dashes (32 characters) fail on length, the trailing "z" on
  // the digit check, and the zero GUID on its own check.
  for (const char* bad : {"", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fz",
                          "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_FALSE(linuxBootIDFromText(bad).ok()) << bad;
  }
}

TEST(BootIdentity, CurrentBootIsStableAndMatchesTheKernel) {
  Result<std::string> first = currentBootID(Context::Background());
  Result<std::string> second = currentBootID(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string kernel;
  in >> kernel;
  EXPECT_EQ(*first, "boot-guid:v1:" + kernel);
  EXPECT_EQ(first->size(), 49u);
}

}  // namespace
}  // namespace velora
