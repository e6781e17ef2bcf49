// The Windows packet device: a Wintun adapter and session. wintun.dll is loaded from the
// program's own folder only; its functions are declared here (no Wintun header ships
// with the repository).
// Order matters: ws2tcpip.h must come before iphlpapi.h for the netioapi types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "desktop/network/tun/packet_device.h"
#include "internal/runtime/format.h"
#include "internal/runtime/shared_mutex.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

using WINTUN_ADAPTER_HANDLE = void*;
using WINTUN_SESSION_HANDLE = void*;
using WintunCreateAdapterFn = WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* guid);
using WintunCloseAdapterFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE);
using WintunGetAdapterLUIDFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE, NET_LUID*);
using WintunStartSessionFn = WINTUN_SESSION_HANDLE(WINAPI*)(WINTUN_ADAPTER_HANDLE, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WINTUN_SESSION_HANDLE);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WINTUN_SESSION_HANDLE);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE, DWORD* size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE, const BYTE*);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE, DWORD size);
using WintunSendPacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE, const BYTE*);

struct WintunApi {
  WintunCreateAdapterFn CreateAdapter = nullptr;
  WintunCloseAdapterFn CloseAdapter = nullptr;
  WintunGetAdapterLUIDFn GetAdapterLUID = nullptr;
  WintunStartSessionFn StartSession = nullptr;
  WintunEndSessionFn EndSession = nullptr;
  WintunGetReadWaitEventFn GetReadWaitEvent = nullptr;
  WintunReceivePacketFn ReceivePacket = nullptr;
  WintunReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  WintunAllocateSendPacketFn AllocateSendPacket = nullptr;
  WintunSendPacketFn SendPacket = nullptr;
};

template <class Fn>
bool Load(HMODULE dll, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  return *out != nullptr;
}

Result<const WintunApi*> LoadWintun() {
  static std::once_flag once;
  static WintunApi api;
  static Error load_error;
  std::call_once(once, [] {
    HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      load_error = Errorf("load wintun.dll: Windows error %d", static_cast<unsigned>(GetLastError()));
      return;
    }
    bool ok = Load(dll, "WintunCreateAdapter", &api.CreateAdapter) && Load(dll, "WintunCloseAdapter", &api.CloseAdapter) &&
              Load(dll, "WintunGetAdapterLUID", &api.GetAdapterLUID) && Load(dll, "WintunStartSession", &api.StartSession) &&
              Load(dll, "WintunEndSession", &api.EndSession) && Load(dll, "WintunGetReadWaitEvent", &api.GetReadWaitEvent) &&
              Load(dll, "WintunReceivePacket", &api.ReceivePacket) &&
              Load(dll, "WintunReleaseReceivePacket", &api.ReleaseReceivePacket) &&
              Load(dll, "WintunAllocateSendPacket", &api.AllocateSendPacket) && Load(dll, "WintunSendPacket", &api.SendPacket);
    if (!ok) load_error = Error::New("wintun.dll lacks an expected function");
  });
  if (!load_error.ok()) return load_error;
  return &api;
}

// Thread rules: Read and Write run inside the session under the shared side of
// `session_mu_`; Close takes the exclusive side before it ends the session, so the
// session is never ended under a running receive or send. Read waits for packets
// outside the lock, on its own duplicate of the session's read event (ending the
// session closes the original) and on the quit event that Close sets first.
class WintunDevice : public TunPacketDevice {
 public:
  WintunDevice(const WintunApi* api, WINTUN_ADAPTER_HANDLE adapter, WINTUN_SESSION_HANDLE session, HANDLE read_wait,
               HANDLE quit, std::string name)
      : api_(api), adapter_(adapter), session_(session), read_wait_(read_wait), quit_(quit), name_(std::move(name)) {}
  ~WintunDevice() override {
    Close();
    CloseHandle(read_wait_);
    CloseHandle(quit_);
  }

  Error Close() override {
    std::lock_guard<std::mutex> close_lock(close_mu_);
    if (closed_.exchange(true)) return Error();
    SetEvent(quit_);  // wakes a Read waiting for packets
    std::unique_lock<SharedMutex> lock(session_mu_);
    api_->EndSession(session_);
    api_->CloseAdapter(adapter_);
    return Error();
  }

  Result<std::string> Name() override { return name_; }

  // Waits for the first packet, then takes those already in the ring, one per buffer.
  Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    const size_t slots = buffers.size() < sizes.size() ? buffers.size() : sizes.size();
    if (slots == 0) return 0;
    for (;;) {
      size_t count = 0;
      DWORD err = ERROR_NO_MORE_ITEMS;
      if (closed_) return kErrSessionClosed;  // no new entry once Close has begun
      {
        std::shared_lock<SharedMutex> lock(session_mu_);
        if (closed_) return kErrSessionClosed;
        while (count < slots) {
          DWORD size = 0;
          BYTE* packet = api_->ReceivePacket(session_, &size);
          if (!packet) {
            err = GetLastError();
            break;
          }
          std::span<uint8_t> buf = buffers[count].subspan(static_cast<size_t>(offset));
          DWORD n = size <= buf.size() ? size : static_cast<DWORD>(buf.size());
          std::memcpy(buf.data(), packet, n);
          api_->ReleaseReceivePacket(session_, packet);
          sizes[count++] = static_cast<int>(size);
        }
      }
      if (count > 0) return static_cast<int>(count);
      if (err != ERROR_NO_MORE_ITEMS) return Errorf("Wintun receive: Windows error %d", static_cast<unsigned>(err));
      HANDLE events[2] = {read_wait_, quit_};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) {
        return Errorf("Wintun wait: Windows error %d", static_cast<unsigned>(GetLastError()));
      }
    }
  }

  // A full send ring drops the packet, as a full queue of a network card would; the
  // packet still counts as handled, so the connection goes on.
  Result<int> Write(std::span<const std::span<const uint8_t>> buffers, int offset) override {
    if (closed_) return kErrSessionClosed;  // no new entry once Close has begun
    std::shared_lock<SharedMutex> lock(session_mu_);
    if (closed_) return kErrSessionClosed;
    int written = 0;
    for (const auto& b : buffers) {
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      BYTE* out = api_->AllocateSendPacket(session_, static_cast<DWORD>(pkt.size()));
      if (!out) {
        const DWORD err = GetLastError();
        if (err != ERROR_BUFFER_OVERFLOW) return Errorf("Wintun send: Windows error %d", static_cast<unsigned>(err));
      } else {
        std::memcpy(out, pkt.data(), pkt.size());
        api_->SendPacket(session_, out);
      }
      ++written;
    }
    return written;
  }

  uint64_t Luid() override {
    NET_LUID luid{};
    api_->GetAdapterLUID(adapter_, &luid);
    return luid.Value;
  }

 private:
  inline static const Error kErrSessionClosed = Error::New("Wintun session is closed");

  const WintunApi* api_;
  WINTUN_ADAPTER_HANDLE adapter_;
  WINTUN_SESSION_HANDLE session_;
  HANDLE read_wait_;  // our duplicate of the session's read event
  HANDLE quit_;
  std::string name_;
  std::mutex close_mu_;
  SharedMutex session_mu_;
  std::atomic<bool> closed_{false};
};

// Closes what the creation holds so far when a later step fails.
struct SessionParts {
  const WintunApi* api;
  WINTUN_ADAPTER_HANDLE adapter = nullptr;
  WINTUN_SESSION_HANDLE session = nullptr;
  HANDLE read_wait = nullptr;
  HANDLE quit = nullptr;
  ~SessionParts() {
    if (read_wait) CloseHandle(read_wait);
    if (quit) CloseHandle(quit);
    if (session) api->EndSession(session);
    if (adapter) api->CloseAdapter(adapter);
  }
};

}  // namespace

TunPacketDeviceCreator PlatformPacketDeviceCreator() {
  return [](const std::string& name, int /*mtu*/) -> Result<std::unique_ptr<TunPacketDevice>> {
    auto api = LoadWintun();
    if (!api.ok()) return api.error();
    std::wstring wide = Utf8ToWide(name);
    SessionParts parts{*api};
    parts.adapter = (*api)->CreateAdapter(wide.c_str(), L"SSTP", nullptr);
    if (!parts.adapter) return Errorf("WintunCreateAdapter: Windows error %d", static_cast<unsigned>(GetLastError()));
    parts.session = (*api)->StartSession(parts.adapter, 0x400000);
    if (!parts.session) return Errorf("WintunStartSession: Windows error %d", static_cast<unsigned>(GetLastError()));
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, (*api)->GetReadWaitEvent(parts.session), self, &parts.read_wait, SYNCHRONIZE, FALSE,
                         0)) {
      return Errorf("duplicate the Wintun read event: Windows error %d", static_cast<unsigned>(GetLastError()));
    }
    parts.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!parts.quit) return Errorf("create the quit event: Windows error %d", static_cast<unsigned>(GetLastError()));
    auto device = std::make_unique<WintunDevice>(*api, parts.adapter, parts.session, parts.read_wait, parts.quit, name);
    parts.adapter = parts.session = parts.read_wait = parts.quit = nullptr;  // the device owns them now
    return std::unique_ptr<TunPacketDevice>(std::move(device));
  };
}

}  // namespace velora
