/*
 * Drives TunInterface and its helpers with fake packet devices, so no real adapter is needed.
 * Apart from the name test, each test first saves the process-wide hooks with a HooksGuard, then
 * installs its own creator or lookup and checks states and error texts. The hooks and the creation
 * gate are shared by the whole process, so these tests must not run in parallel threads, and a
 * task left holding the gate would delay the tests after it.
 */
#include "desktop/network/tun/tun_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/network/tun/fake_packet_device.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Replaces the process-wide hooks for one test and restores them afterwards.
class HooksGuard {
 public:
  // Keeps a full copy of the hooks. The destructor puts it back even when a fatal assertion leaves
  // the test early, so no later test calls a lambda whose captured locals are gone.
  HooksGuard() : saved_(tunProcessHooks()) {}
  ~HooksGuard() { tunProcessHooks() = saved_; }

 private:
  TunProcessHooks saved_;
};

// Follows the contract of TunTranslateFunc: an unknown key comes back unchanged.
std::string Translate(std::string_view key, std::span<const FmtArg> args) {
  if (key == "create_tun_device_failed") return FormatArgs("Could not create the TUN device: %v", args);
  if (key == "tun_created_success") return FormatArgs("Created TUN interface %s with MTU %d", args);
  if (key == "closing_tun_interface") return FormatArgs("Closing TUN interface: %s", args);
  return std::string(key);
}

TEST(TunNameTest, WindowsAndLinuxNormalisation) {
  EXPECT_EQ(normalizeWindowsTunName("  TUN0 "), "SSTP VPN");
  EXPECT_EQ(normalizeWindowsTunName("UTUN"), "SSTP VPN");
  EXPECT_EQ(normalizeWindowsTunName(""), "SSTP VPN");
  EXPECT_EQ(normalizeWindowsTunName(" office "), "office");

  EXPECT_EQ(*normalizeLinuxTunName(" tun0 "), "tun0");
  EXPECT_EQ(*normalizeLinuxTunName(""), "tun0");
  EXPECT_EQ(*normalizeLinuxTunName("velora-1"), "velora-1");
  // One case for each rule: a blank inside the name, where trimming does not help, 16 bytes
  // against the limit of 15, a slash, a colon, and a reserved directory name.
  for (const char* bad : {"a name", "sixteen-bytes-xx", "a/b", "a:b", ".."}) {
    auto r = normalizeLinuxTunName(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("invalid tunnel interface name"), std::string::npos);
    }
  }
}

TEST(TunInterfaceTest, CreateUsesReportedNameAndDefaultMtu) {
  HooksGuard guard;
  int seen_mtu = 0;
  // Capturing locals by reference works because Create joins the creating thread before it returns
  // a result that came in time. The join also makes seen_mtu visible here.
  tunProcessHooks().creator = [&](const std::string&, int mtu) -> Result<std::unique_ptr<TunPacketDevice>> {
    seen_mtu = mtu;
    return std::unique_ptr<TunPacketDevice>(std::make_unique<FakePacketDevice>("reported0"));
  };
  std::vector<std::string> lines;
  TunInterface tun("tun0", 0, [&](const std::string& l) { lines.push_back(l); }, Translate);
  ASSERT_TRUE(tun.Create().ok());
  EXPECT_EQ(seen_mtu, 1400);
  EXPECT_EQ(tun.mtu(), 1400);
  EXPECT_EQ(tun.GetName(), "reported0");
  EXPECT_EQ(tun.GetFileDescriptor(), 1);
  // Create logs a fixed English line first and the translated one second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Created TUN interface reported0 with MTU 1400");
}

TEST(TunInterfaceTest, BlankReportedNameFailsAndClosesDevice) {
  HooksGuard guard;
  FakePacketDevice* raw = nullptr;
  std::atomic<int> closes{0};
  struct Counting : FakePacketDevice {
    std::atomic<int>* c;
    // The name of two blanks trims to nothing, which createPacketDeviceWithin treats as an empty
    // name.
    explicit Counting(std::atomic<int>* c) : FakePacketDevice("  "), c(c) {}
    Error Close() override {
      ++*c;
      return FakePacketDevice::Close();
    }
  };
  tunProcessHooks().creator = [&](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    auto d = std::make_unique<Counting>(&closes);
    raw = d.get();
    return std::unique_ptr<TunPacketDevice>(std::move(d));
  };
  TunInterface tun("x", 1400, nullptr, Translate);
  Error err = tun.Create();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Could not create the TUN device"), std::string::npos);
  EXPECT_NE(err.message().find("Wintun returned an empty adapter name"), std::string::npos);
  EXPECT_GE(closes.load(), 1);
  // Still -1, because Create returns before it installs a device.
  EXPECT_EQ(tun.GetFileDescriptor(), -1);
  (void)raw;
}

TEST(TunInterfaceTest, CreationFailureKeepsItsCauseWhateverTheTranslator) {
  HooksGuard guard;
  tunProcessHooks().creator = [](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    return Error::New("no tun driver here");
  };
  // None, one without the entry (it answers with the key), and a real one.
  const TunTranslateFunc without_entry = [](std::string_view key, std::span<const FmtArg>) {
    return std::string(key);
  };
  // The first two translators lead to the built-in English text and the third supplies its own, so
  // all three must give the same message.
  for (const TunTranslateFunc& translate : {TunTranslateFunc(), without_entry, TunTranslateFunc(Translate)}) {
    // A name that Windows keeps as it is ("tun0" becomes "SSTP VPN" there).
    TunInterface tun("velora0", 1400, nullptr, translate);
    Error err = tun.Create();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.message().rfind("Could not create the TUN device: create Wintun adapter \"velora0\": ", 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find("no tun driver here"), std::string::npos) << err.message();
  }
}

TEST(TunInterfaceTest, HungCreatorTimesOutHoldsGateAndLateDeviceIsClosed) {
  HooksGuard guard;
  // Shared with the creating task, which may outlive this test when it fails. Every wait
  // has a deadline, so that a fault fails the test instead of hanging the program; the
  // "hung" creator gives up on its own after a while.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    std::atomic<bool> late_closed{false};
  };
  auto shared = std::make_shared<Shared>();
  struct Late : FakePacketDevice {
    // Holds the shared state itself, since the creating task may close this device after the test
    // function has returned.
    std::shared_ptr<Shared> shared;
    explicit Late(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Error Close() override {
      shared->late_closed = true;
      return FakePacketDevice::Close();
    }
  };
  tunProcessHooks().creator = [shared](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->entered = true;
    shared->cv.notify_all();
    // Waiting gives up the mutex, so the test can see `entered` and later set `release`. The
    // creator returns after 30 s even if nobody releases it.
    shared->cv.wait_for(lock, 30s, [&] { return shared->release; });
    return std::unique_ptr<TunPacketDevice>(std::make_unique<Late>(shared));
  };
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->release = true;
    }
    shared->cv.notify_all();
  };
  TunCreateResult first;
  std::thread t([&] { first = createPacketDeviceWithin("a", 1400, 150ms); });
  bool started = false;
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    started = shared->cv.wait_for(lock, 10s, [&] { return shared->entered; });
  }
  t.join();  // within its limit of 0.15 s
  // Comes before the assertion, which would leave the test at once and let a late creator hold the
  // gate for its full 30 s.
  if (!started) release();
  ASSERT_TRUE(started) << "the creating task did not start: " << first.err.message();
  EXPECT_EQ(first.err.message(), "create Wintun adapter timed out after 0.15s");
  // The hung task still holds the gate: a second creation waits for it in vain.
  TunCreateResult second = createPacketDeviceWithin("b", 1400, 100ms);
  // This wording belongs to the wait at the gate. The text above comes from a creation that had
  // started, so the two messages tell which wait ran out.
  EXPECT_EQ(second.err.message(), "create Wintun adapter timed out waiting for the driver after 0.1s");
  release();
  // The late device is closed and the gate comes free again.
  tunProcessHooks().creator = [](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    return std::unique_ptr<TunPacketDevice>(std::make_unique<FakePacketDevice>());
  };
  // Gets the gate only once the released task has finished with it, hence the generous limit.
  TunCreateResult third = createPacketDeviceWithin("c", 1400, 10000ms);
  EXPECT_TRUE(third.err.ok()) << third.err.message();
  // No further wait is needed: the late task closes its device before it frees the gate, and the
  // third creation had to pass that gate.
  EXPECT_TRUE(shared->late_closed.load());
}

TEST(TunInterfaceTest, ReadWriteCloseContract) {
  HooksGuard guard;
  // Points into the device that `tun` owns, so it must not be used once Close has succeeded.
  FakePacketDevice* device = nullptr;
  tunProcessHooks().creator = [&](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    auto d = std::make_unique<FakePacketDevice>();
    device = d.get();
    return std::unique_ptr<TunPacketDevice>(std::move(d));
  };
  TunInterface tun("t", 1400, nullptr, Translate);
  std::vector<uint8_t> buf(1500);
  EXPECT_EQ(tun.Read(buf).error().message(), "packet device is not initialized");
  ASSERT_TRUE(tun.Create().ok());

  EXPECT_EQ(tun.Read(std::span<uint8_t>()).error().message(), "packet buffer is empty");
  // An empty packet counts as written without reaching the device, as the next check confirms.
  EXPECT_EQ(*tun.Write({}), 0);
  EXPECT_TRUE(device->written.empty());

  const std::vector<uint8_t> pkt = {0x45, 0, 0, 20};
  EXPECT_EQ(*tun.Write(pkt), 4);
  device->accept_writes = false;
  // WriteBatch gives this error when the device reports that it took no packet.
  EXPECT_EQ(tun.Write(pkt).error().message(), "short write");

  device->Push({1, 2, 3});
  EXPECT_EQ(*tun.Read(buf), 3);
  std::vector<uint8_t> small(2);
  device->Push({1, 2, 3});
  // The fake reports the packet's 3 bytes for a buffer of 2, and the size check in readBatch turns
  // that into an error.
  EXPECT_EQ(tun.Read(small).error().message(), "packet device returned invalid packet size 3");

  // Close wakes a pending read, twice is harmless, and the device is gone afterwards.
  std::thread reader([&] { EXPECT_FALSE(tun.Read(buf).ok()); });
  EXPECT_TRUE(tun.Close().ok());
  reader.join();
  EXPECT_TRUE(tun.Close().ok());
  EXPECT_EQ(tun.GetFileDescriptor(), -1);
  EXPECT_EQ(tun.Write(pkt).error().message(), "packet device is not initialized");
}

TEST(TunInterfaceTest, FailedCloseKeepsDeviceForRetry) {
  HooksGuard guard;
  FakePacketDevice* device = nullptr;
  tunProcessHooks().creator = [&](const std::string&, int) -> Result<std::unique_ptr<TunPacketDevice>> {
    auto d = std::make_unique<FakePacketDevice>("t0");
    device = d.get();
    d->close_error = Error::New("busy");
    return std::unique_ptr<TunPacketDevice>(std::move(d));
  };
  TunInterface tun("t0", 1400, nullptr, Translate);
  ASSERT_TRUE(tun.Create().ok());
  EXPECT_EQ(tun.Close().message(), "close Wintun adapter \"t0\": busy");
  // The descriptor is back at 1 because the failed close restored the device.
  EXPECT_EQ(tun.GetFileDescriptor(), 1);
  // The pointer is still valid, since `tun` kept this same device for the retry.
  device->close_error = Error();
  EXPECT_TRUE(tun.Close().ok());
  EXPECT_EQ(tun.GetFileDescriptor(), -1);
}

TEST(TunInterfaceTest, WaitForInterfaceLooksAtLeastOnce) {
  HooksGuard guard;
  int lookups = 0;
  tunProcessHooks().lookup_interface = [&](const std::string&) -> Result<SystemInterface> {
    ++lookups;
    return Error::New("not found");
  };
  // With no time at all the lookup still runs once, because the deadline is tested after it.
  auto r = waitForTunInterface("ghost", 0ms);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(r.error().message(), "wait for Wintun interface \"ghost\": not found");
  lookups = 0;
  r = waitForTunInterface("ghost", 450ms);
  // Pauses of 200 ms within 450 ms give about four lookups. Asking for three leaves room for
  // pauses that run long.
  EXPECT_GE(lookups, 3);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace velora
