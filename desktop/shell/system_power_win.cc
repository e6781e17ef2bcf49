// powrprof.dll's suspend and resume registration, loaded from the system folder only.
#include <windows.h>

#include "desktop/shell/system_power.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr ULONG kNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK

using NotifyRoutine = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
// Passed to the library by address, so the order and types of the fields must match what it
// expects.
struct SubscribeParameters {
  NotifyRoutine callback;
  PVOID context;
};
using RegisterFn = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, PVOID* handle);
using UnregisterFn = DWORD(WINAPI*)(PVOID handle);

// Runs on the system's call with the pointer given at registration, so the subscription must stay
// alive until it is unregistered; its destructor sees to that.
ULONG CALLBACK Notify(PVOID context, ULONG type, PVOID) {
  return static_cast<GUISystemPowerSubscription*>(context)->notify(type);
}

}  // namespace

Result<GUISystemPowerAPI> loadGUISystemPowerAPI() {
  // The module stays loaded after success, because the table returned below keeps plain function
  // pointers into it.
  HMODULE library = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    return Errorf("load powrprof.dll: %w", Errorf("system error %d", static_cast<int64_t>(GetLastError())));
  }
  auto reg = reinterpret_cast<RegisterFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "PowerRegisterSuspendResumeNotification")));
  if (reg == nullptr) {
    return Errorf("find PowerRegisterSuspendResumeNotification: %w",
                  Errorf("system error %d", static_cast<int64_t>(GetLastError())));
  }
  // Both functions are looked up before the table is handed out, so a registration is not made
  // without the means to undo it.
  auto unreg = reinterpret_cast<UnregisterFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "PowerUnregisterSuspendResumeNotification")));
  if (unreg == nullptr) {
    return Errorf("find PowerUnregisterSuspendResumeNotification: %w",
                  Errorf("system error %d", static_cast<int64_t>(GetLastError())));
  }
  GUISystemPowerAPI api;
  // The parameters must outlive the registration: the system keeps their address.
  auto parameters = std::make_shared<SubscribeParameters>();
  api.registerFn = [reg, parameters](GUISystemPowerSubscription* context) {
    *parameters = SubscribeParameters{&Notify, context};
    PVOID handle = nullptr;
    const DWORD code = reg(kNotifyCallback, parameters.get(), &handle);
    return std::make_pair(reinterpret_cast<uintptr_t>(handle), static_cast<uint32_t>(code));
  };
  // parameters is captured only to keep the block alive for as long as the handle can still be
  // unregistered.
  api.unregisterFn = [unreg, parameters](uintptr_t handle) {
    return static_cast<uint32_t>(unreg(reinterpret_cast<PVOID>(handle)));
  };
  return api;
}

}  // namespace velora
