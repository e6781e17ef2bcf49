// A stand-in wintun.dll for the Windows tests: the functions the adapter loads, over
// an in-memory session, plus test knobs. It records every call that finds its session
// already ended, or whose session is ended while the call is still inside it (a call
// stays inside a little while, so that such an overlap is seen when it can happen).
#include <windows.h>

#include <cstring>

namespace {

struct FakeAdapter {
  ULONG64 luid;
};

struct FakeSession {
  HANDLE read_event;
  CRITICAL_SECTION mu;
  BYTE received[2048];
  DWORD received_size;  // 0: nothing queued
  bool received_taken;
  BYTE send_slot[65536];
  volatile LONG inside;
  volatile LONG ended;
};

volatile LONG g_misuses = 0;
volatile LONG g_sent = 0;
volatile LONG g_ring_full = 0;
FakeSession* volatile g_last_session = nullptr;

// Marks a call inside the session; a call into an ended session is a misuse.
void Enter(FakeSession* s) {
  InterlockedIncrement(&s->inside);
  if (s->ended) InterlockedIncrement(&g_misuses);
}

void Leave(FakeSession* s) {
  Sleep(0);
  if (s->ended) InterlockedIncrement(&g_misuses);
  InterlockedDecrement(&s->inside);
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR, LPCWSTR, const GUID*) {
  static volatile LONG next = 100;
  auto* a = new FakeAdapter{static_cast<ULONG64>(InterlockedIncrement(&next))};
  return a;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) { delete static_cast<FakeAdapter*>(adapter); }

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* adapter, ULONG64* luid) {
  *luid = static_cast<FakeAdapter*>(adapter)->luid;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
  auto* s = new FakeSession{};
  s->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  InitializeCriticalSection(&s->mu);
  g_last_session = s;
  return s;
}

// Ends the session as Wintun does: its read event is closed. The memory is kept (and
// leaked) so that a late call is counted instead of crashing the test.
__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  auto* s = static_cast<FakeSession*>(session);
  InterlockedExchange(&s->ended, 1);
  if (s->inside != 0) InterlockedIncrement(&g_misuses);
  CloseHandle(s->read_event);
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return static_cast<FakeSession*>(session)->read_event;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  auto* s = static_cast<FakeSession*>(session);
  Enter(s);
  BYTE* packet = nullptr;
  EnterCriticalSection(&s->mu);
  if (s->received_size != 0 && !s->received_taken) {
    s->received_taken = true;
    *size = s->received_size;
    packet = s->received;
  }
  LeaveCriticalSection(&s->mu);
  Leave(s);
  if (!packet) SetLastError(ERROR_NO_MORE_ITEMS);
  return packet;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* session, const BYTE*) {
  auto* s = static_cast<FakeSession*>(session);
  Enter(s);
  EnterCriticalSection(&s->mu);
  s->received_size = 0;
  s->received_taken = false;
  LeaveCriticalSection(&s->mu);
  Leave(s);
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  auto* s = static_cast<FakeSession*>(session);
  Enter(s);
  BYTE* out = nullptr;
  if (g_ring_full) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
  } else if (size <= sizeof s->send_slot) {
    out = s->send_slot;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  Leave(s);
  return out;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE*) {
  auto* s = static_cast<FakeSession*>(session);
  Enter(s);
  InterlockedIncrement(&g_sent);
  Leave(s);
}

// Test knobs.
__declspec(dllexport) LONG WINAPI FakeWintunMisuses() { return g_misuses; }
__declspec(dllexport) LONG WINAPI FakeWintunSent() { return g_sent; }
__declspec(dllexport) void WINAPI FakeWintunSetRingFull(LONG full) { InterlockedExchange(&g_ring_full, full); }

// Queues one packet on the newest session and wakes its reader.
__declspec(dllexport) BOOL WINAPI FakeWintunQueuePacket(const BYTE* data, DWORD size) {
  FakeSession* s = g_last_session;
  if (!s || s->ended || size == 0 || size > sizeof s->received) return FALSE;
  EnterCriticalSection(&s->mu);
  std::memcpy(s->received, data, size);
  s->received_size = size;
  s->received_taken = false;
  LeaveCriticalSection(&s->mu);
  SetEvent(s->read_event);
  return TRUE;
}

}  // extern "C"
