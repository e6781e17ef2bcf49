// The Wintun packet device over the stand-in wintun.dll built beside this test
// (fake_wintun_dll_win.cc).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "desktop/network/tun/packet_device.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Entry points that the fixture looks up in the loaded DLL. They stay null until SetUp fills them,
// and TearDown relies on that to tell whether the lookup got that far.
struct FakeWintun {
  LONG(WINAPI* misuses)() = nullptr;
  LONG(WINAPI* sent)() = nullptr;
  void(WINAPI* set_ring_full)(LONG) = nullptr;
  BOOL(WINAPI* queue_packet)(const BYTE*, DWORD) = nullptr;
};

// A missing export leaves null in `out`, which SetUp checks for all four pointers at once. The
// detour through void* keeps compilers from warning about a cast between unrelated function types.
template <class Fn>
void Find(HMODULE dll, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

class WintunDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto first = PlatformPacketDeviceCreator()("probe", 1400);  // loads wintun.dll
    ASSERT_TRUE(first.ok()) << first.error().message();
    (*first)->Close();
    // Finds only a module that is already loaded, which is why a probe device is created first.
    // The call adds no reference, so there is nothing to free here.
    HMODULE dll = GetModuleHandleW(L"wintun.dll");
    ASSERT_NE(dll, nullptr);
    Find(dll, "FakeWintunMisuses", &fake_.misuses);
    Find(dll, "FakeWintunSent", &fake_.sent);
    Find(dll, "FakeWintunSetRingFull", &fake_.set_ring_full);
    Find(dll, "FakeWintunQueuePacket", &fake_.queue_packet);
    ASSERT_TRUE(fake_.misuses && fake_.sent && fake_.set_ring_full && fake_.queue_packet) << "not the stand-in DLL";
    fake_.set_ring_full(0);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the pointer may still be null.
    // The ring state lives in the DLL and would otherwise carry over into the next test.
    if (fake_.set_ring_full) fake_.set_ring_full(0);
  }

  // Returns null after a non-fatal failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert on the pointer before using it.
  std::unique_ptr<TunPacketDevice> NewDevice() {
    auto created = PlatformPacketDeviceCreator()("velora-test", 1400);
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? std::move(*created) : nullptr;
  }

  FakeWintun fake_;
};

TEST_F(WintunDeviceTest, ReadsAQueuedPacketAndCloseWakesAWaitingRead) {
  auto device = NewDevice();
  ASSERT_TRUE(device);
  EXPECT_NE(device->Luid(), 0u);
  const BYTE packet[] = {0x45, 0, 0, 20, 1, 2, 3};
  ASSERT_TRUE(fake_.queue_packet(packet, sizeof packet));
  std::vector<uint8_t> buffer(1500);
  const std::span<uint8_t> buffers[] = {buffer};
  int sizes[1] = {0};
  auto n = device->Read(buffers, sizes, 0);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  // All seven bytes arrive and the last one, 3, sits at index 6, so the packet was copied whole
  // from offset 0.
  EXPECT_EQ(sizes[0], 7);
  EXPECT_EQ(buffer[6], 3);

  std::atomic<bool> returned{false};
  Error read_error;
  std::thread reader([&] {
    auto r = device->Read(buffers, sizes, 0);
    read_error = r.ok() ? Error() : r.error();
    returned = true;
  });
  // Gives the reader time to enter Read. The queue is empty by now, so a read that had already
  // returned would show that it does not wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(device->Close().ok());
  reader.join();
  EXPECT_EQ(read_error.message(), "Wintun session is closed");
  EXPECT_TRUE(device->Close().ok());  // twice is harmless
  EXPECT_EQ(fake_.misuses(), 0);
}

// Close from one thread while another writes and a third reads: the session is never
// ended under a running receive or send, and both end with the closed-session error.
TEST_F(WintunDeviceTest, CloseNeverEndsTheSessionUnderARunningReadOrWrite) {
  const LONG misuses_before = fake_.misuses();
  // The outcome depends on how the threads interleave, so the race is run repeatedly with a new
  // device each time.
  for (int round = 0; round < 20; ++round) {
    auto device = NewDevice();
    ASSERT_TRUE(device);
    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};
    Error write_error, read_error;
    // Bounded: a writer that never sees the close stops a little after it.
    std::thread writer([&] {
      const std::vector<uint8_t> packet(100, 0x45);
      const std::span<const uint8_t> packets[] = {packet};
      // The counter moves only once `closed` is set, which allows at most 100 successful writes
      // after the close. If it runs out, write_error stays empty and the message check below fails
      // instead of the test hanging.
      for (int after_close = 0; after_close < 100; after_close += closed ? 1 : 0) {
        auto n = device->Write(packets, 0);
        if (!n.ok()) {
          write_error = n.error();
          return;
        }
        ++writes;
      }
    });
    std::thread reader([&] {
      std::vector<uint8_t> buffer(1500);
      const std::span<uint8_t> buffers[] = {buffer};
      int sizes[1] = {0};
      for (;;) {
        auto n = device->Read(buffers, sizes, 0);
        if (!n.ok()) {
          read_error = n.error();
          return;
        }
      }
    });
    // Closing only after three writes makes sure the writer is really running.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (writes.load() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_GE(writes.load(), 3);
    EXPECT_TRUE(device->Close().ok());
    closed = true;
    writer.join();
    reader.join();
    EXPECT_EQ(write_error.message(), "Wintun session is closed");
    EXPECT_EQ(read_error.message(), "Wintun session is closed");
  }
  EXPECT_EQ(fake_.misuses(), misuses_before);
}

TEST_F(WintunDeviceTest, AFullSendRingDropsThePacketAndKeepsTheConnection) {
  auto device = NewDevice();
  ASSERT_TRUE(device);
  const std::vector<uint8_t> packet(60, 0x45);
  const std::span<const uint8_t> packets[] = {packet, packet};
  const LONG sent_before = fake_.sent();
  fake_.set_ring_full(1);
  auto n = device->Write(packets, 0);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Both packets count as taken although neither was sent. A count of zero would make
  // TunInterface::WriteBatch fail with "short write".
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(fake_.sent(), sent_before);
  fake_.set_ring_full(0);
  n = device->Write(packets, 0);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(fake_.sent(), sent_before + 2);
  EXPECT_TRUE(device->Close().ok());
}

}  // namespace
}  // namespace velora
