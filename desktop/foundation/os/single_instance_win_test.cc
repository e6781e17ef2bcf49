// The instance mutex held by a process this one may not open (an elevated instance,
// another user's): the start is refused as a running instance.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "desktop/foundation/os/single_instance.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

TEST(SingleInstanceWindowsTest, AMutexThisUserMayNotOpenCountsAsRunning) {
  // Everyone is denied every access; the handle made here keeps full access.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), sd, FALSE};
  HANDLE held = CreateMutexW(&attributes, FALSE, Utf8ToWide(kInstanceMutexName).c_str());
  const DWORD created = GetLastError();
  LocalFree(sd);
  ASSERT_NE(held, nullptr) << created;
  ASSERT_NE(created, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another instance holds the mutex";
  ASSERT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, Utf8ToWide(kInstanceMutexName).c_str()), nullptr);
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  SingleInstance guard("unused.lock");
  EXPECT_EQ(guard.acquireOSInstanceGuard(), errInstanceAlreadyRunning);
  CloseHandle(held);
  EXPECT_TRUE(guard.acquireOSInstanceGuard().ok());
  guard.releaseOSInstanceGuard();
}

}  // namespace
}  // namespace velora
