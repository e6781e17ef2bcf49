/*
 * Creates a tunnel adapter within a time limit, moves packets through it and closes it. Create
 * normalises the name, runs the creator hook on a separate thread under a process-wide gate, and
 * installs the device that comes back. Reads and writes then take their own shared reference to
 * the device, call it without holding the lock, and check the counts it returns. Close first takes
 * the reference out of the object, so later calls find no device, and puts it back if the device
 * fails to close. Names, addresses and error texts pass through small helpers that the tests call
 * directly.
 */
#include "desktop/network/tun/tun_interface.h"
#include "internal/runtime/shared_mutex.h"

#include "desktop/network/tun/tun_ipv6.h"
#include "internal/runtime/strings.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace velora {
namespace {

using namespace std::chrono_literals;

// One adapter creation at a time in the whole process. The token is held by the
// creating task, not by the caller waiting for it.
class CreationGate {
 public:
  // Returns false at the deadline and leaves the gate as it was. A free gate is taken at once,
  // even if the deadline has already passed, because the condition is tested before waiting.
  bool Acquire(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  // May run on another thread than Acquire did, which is why the token is a flag and not a held
  // mutex. Waking one waiter is enough, since only one can take the gate.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// English texts of the adapter's catalogue keys.
struct TunKeyText {
  std::string_view key;
  std::string_view english;
};
// The placeholders must match the order of the arguments that Create and Close pass with each key.
constexpr TunKeyText kTunKeyTexts[] = {
    {"create_tun_device_failed", "Could not create the TUN device: %v"},
    {"tun_created_success", "Created TUN interface %s with MTU %d"},
    {"closing_tun_interface", "Closing TUN interface: %s"},
};

CreationGate& creationGate() {
  static CreationGate* gate = new CreationGate();  // outlives late creating tasks
  return *gate;
}

// For example 20000 ms gives "20s" and 150 ms gives "0.15s".
std::string Seconds(std::chrono::milliseconds d) {
  // Durations print as Go does for whole seconds ("20s"), else with a fraction.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return Sprintf("%gs", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// The object is never destroyed, so threads still running at program exit can use it. Callers get
// a reference and may assign to it, which is how the tests swap hooks.
TunProcessHooks& tunProcessHooks() {
  static TunProcessHooks* hooks = new TunProcessHooks{PlatformPacketDeviceCreator(), PlatformLookupInterface, nullptr};
  return *hooks;
}

// The caller and the creating task meet in a shared Handoff. Either the task delivers its result
// in time and the caller owns the device, or the caller gives up and the task disposes of the
// device itself. A result with an error carries no device.
TunCreateResult createPacketDeviceWithin(const std::string& name, int mtu, std::chrono::milliseconds limit) {
  if (limit <= 0ms) limit = 20s;
  // One deadline covers both waits: with a limit of 20 s, 5 s spent at the gate leave 15 s for the
  // creation.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!creationGate().Acquire(deadline)) {
    return {nullptr, "", Errorf("create Wintun adapter timed out waiting for the driver after %s", Seconds(limit))};
  }

  // Held by shared_ptr because a task that outlives the caller's wait still uses it. `done` and
  // `abandoned` change only under `mu` and are never both true, so exactly one side ends up
  // responsible for the device.
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    TunCreateResult result;
  };
  auto handoff = std::make_shared<Handoff>();
  // Copied on the calling thread, so a task that starts or finishes late does not depend on hooks
  // replaced in the meantime.
  TunPacketDeviceCreator creator = tunProcessHooks().creator;

  // The creating task owns the gate token from here on; a task that cannot be started
  // hands it back at once, or every later creation would wait for it in vain.
  auto task = [handoff, creator, name, mtu] {
    TunCreateResult r;
    auto created = creator(name, mtu);
    if (created.ok()) {
      r.device = std::move(created.value());
      if (!r.device) {
        r.err = Error::New("Wintun returned a nil packet device");
      } else {
        auto reported = r.device->Name();
        if (!reported.ok()) {
          r.err = Errorf("get Wintun adapter name: %w", reported.error());
        } else if (TrimmedString(*reported).empty()) {
          r.err = Error::New("Wintun returned an empty adapter name");
        } else {
          r.actual_name = *reported;
        }
      }
    } else {
      r.err = created.error();
    }
    // A device without a usable name is closed here, before the handover, so the caller never sees
    // an error together with a device.
    if (!r.err.ok() && r.device) {
      r.device->Close();
      r.device.reset();
    }
    {
      std::lock_guard<std::mutex> lock(handoff->mu);
      if (handoff->abandoned) {
        if (r.device) r.device->Close();
      } else {
        handoff->result = std::move(r);
        handoff->done = true;
      }
    }
    handoff->cv.notify_all();
    // Released only after a late device has been closed, so the next creation cannot overlap with
    // that close.
    creationGate().Release();
  };
  std::thread worker;
  try {
    worker = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    creationGate().Release();
    return {nullptr, "", Errorf("create Wintun adapter: start the creating task: %s", e.what())};
  }

  std::unique_lock<std::mutex> lock(handoff->mu);
  // The condition is tested once more at the deadline, so a result that has just arrived is still
  // accepted. On a timeout the lock is held again, and the task cannot deliver between the test
  // and setting `abandoned`.
  if (!handoff->cv.wait_until(lock, deadline, [&] { return handoff->done; })) {
    handoff->abandoned = true;
    lock.unlock();
    worker.detach();  // still running: it closes its late device and frees the gate
    return {nullptr, "", Errorf("create Wintun adapter timed out after %s", Seconds(limit))};
  }
  TunCreateResult result = std::move(handoff->result);
  lock.unlock();
  // Joined, not detached: the task has handed its result over and ends at once. With
  // mingw's thread library a thread detached after it has already ended was seen under
  // Wine to leave the next creating thread unfinished (the gate then stays taken).
  worker.join();
  return result;
}

std::string normalizeWindowsTunName(std::string_view name) {
  std::string trimmed = TrimmedString(name);
  if (trimmed.empty() || EqualFold(trimmed, "tun0") || EqualFold(trimmed, "utun")) return "SSTP VPN";
  return trimmed;
}

Result<std::string> normalizeLinuxTunName(std::string_view name) {
  std::string trimmed = TrimmedString(name);
  if (trimmed.empty()) trimmed = "tun0";
  // Linux keeps interface names in 16 bytes including the terminating zero, which leaves 15 for
  // the text.
  if (trimmed.size() > 15) return Errorf("invalid tunnel interface name %q: longer than 15 bytes", trimmed);
  if (trimmed == "." || trimmed == "..") return Errorf("invalid tunnel interface name %q", trimmed);
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and get
  // refused as blanks.
  for (unsigned char c : trimmed) {
    if (c <= ' ' || c == '/' || c == ':' || c == 0x7F) {
      return Errorf("invalid tunnel interface name %q: blanks, '/' and ':' are not allowed", trimmed);
    }
  }
  return trimmed;
}

// The deadline is tested after each lookup, so a limit of zero still looks once and the last pause
// may overrun the limit. With 450 ms the lookups fall at about 0, 200, 400 and 600 ms. The error
// returned wraps that of the last lookup.
Result<SystemInterface> waitForTunInterface(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto lookup = tunProcessHooks().lookup_interface;
  for (;;) {
    Result<SystemInterface> found = lookup ? lookup(name) : Result<SystemInterface>(Error::New("no interface lookup"));
    if (found.ok()) return found;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("wait for Wintun interface %q: %w", name, found.error());
    }
    std::this_thread::sleep_for(200ms);
  }
}

TunInterface::TunInterface(std::string name, int mtu, TunLogFunc log, TunTranslateFunc translate)
    : name_(std::move(name)), mtu_(mtu), log_(std::move(log)), translate_(std::move(translate)) {}

// A close error is dropped here. Close may still log, so whatever the log and translate callbacks
// use must outlive this object.
TunInterface::~TunInterface() { Close(); }

void TunInterface::log(const std::string& line) const {
  if (log_) log_(line);
}

std::string TunInterface::translate(std::string_view key, std::span<const FmtArg> args) const {
  if (translate_) {
    std::string text = translate_(key, args);
    // A translator answers with the key itself when it has no entry, so that answer leads on to
    // the English table. A key missing there too is returned unchanged.
    if (text != key) return text;
  }
  // No translator, or no entry in it: the English text, so no value is lost.
  for (const TunKeyText& entry : kTunKeyTexts) {
    if (entry.key == key) return FormatArgs(entry.english, args);
  }
  return std::string(key);
}

// A failure leaves the name, the MTU and the device reference untouched. On success the name and
// MTU are stored before the device, so a thread that sees the new device also finds the name it
// reported.
Error TunInterface::Create() {
  auto name = normalizePlatformTunName(name_);
  int mtu = mtu_ > 0 ? mtu_ : 1400;
  TunCreateResult r;
  if (name.ok()) {
    r = createPacketDeviceWithin(*name, mtu, std::chrono::seconds(20));
  } else {
    r.err = name.error();
  }
  if (!r.err.ok()) {
    Error inner = Errorf("create Wintun adapter %q: %w (ensure wintun.dll is next to the executable)",
                         name.ok() ? *name : name_, r.err);
    // The inner error serves both as the argument of the translated text and as the cause, so the
    // reason survives whatever wording the translator picks.
    const FmtArg args[] = {inner};
    return Error::WithCauses(translate("create_tun_device_failed", args), {inner});
  }
  {
    std::unique_lock<SharedMutex> lock(device_mu_);
    name_ = r.actual_name;
    mtu_ = mtu;
  }
  setPacketDevice(std::shared_ptr<TunPacketDevice>(std::move(r.device)));
  log(Sprintf("Created Wintun adapter %s (MTU %d)", name_, mtu_));
  const FmtArg args[] = {name_, mtu_};
  log(translate("tun_created_success", args));
  return Error();
}

Result<int> TunInterface::Read(std::span<uint8_t> buffer) {
  // A missing device is reported ahead of an empty buffer, in the same order as in readBatch.
  if (buffer.empty()) {
    if (!getPacketDevice()) return Error::New("packet device is not initialized");
    return Error::New("packet buffer is empty");
  }
  const std::span<uint8_t> buffers[] = {buffer};
  int sizes[1] = {0};
  Result<int> n = ReadBatch(buffers, sizes, 0);
  if (!n.ok()) return n.error();
  return *n == 0 ? 0 : sizes[0];
}

Result<int> TunInterface::ReadBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) {
  return readBatch(buffers, sizes, offset, true);
}

Result<int> TunInterface::TryReadBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) {
  return readBatch(buffers, sizes, offset, false);
}

Result<int> TunInterface::readBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset,
                                    bool wait) {
  // This local reference keeps the device alive for the whole call, even if Close takes the
  // object's own reference meanwhile.
  auto device = getPacketDevice();
  if (!device) return Error::New("packet device is not initialized");
  if (sizes.size() < buffers.size()) return Error::New("fewer packet sizes than packet buffers");
  if (buffers.empty() || offset < 0) return Error::New("packet buffer is empty");
  for (const std::span<uint8_t>& b : buffers) {
    // Each buffer needs at least one byte after the offset: with an offset of 16, a buffer of 16
    // bytes is refused.
    if (b.size() <= static_cast<size_t>(offset)) return Error::New("packet buffer is empty");
  }
  auto n = wait ? device->Read(buffers, sizes, offset) : device->TryRead(buffers, sizes, offset);
  if (!n.ok()) return n.error();
  if (*n < 0 || static_cast<size_t>(*n) > buffers.size()) {
    if (buffers.size() == 1) return Errorf("packet device returned %d packets for one buffer", *n);
    return Errorf("packet device returned %d packets for %d buffers", *n, buffers.size());
  }
  for (int i = 0; i < *n; ++i) {
    // Sizes do not include the offset, so a 1500-byte buffer read at offset 10 can hold 1490
    // bytes. One size outside the range fails the whole batch, including the packets before it.
    const size_t fits = buffers[static_cast<size_t>(i)].size() - static_cast<size_t>(offset);
    if (sizes[static_cast<size_t>(i)] <= 0 || static_cast<size_t>(sizes[static_cast<size_t>(i)]) > fits) {
      return Errorf("packet device returned invalid packet size %d", sizes[static_cast<size_t>(i)]);
    }
  }
  return *n;
}

Result<int> TunInterface::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) {
    if (!getPacketDevice()) return Error::New("packet device is not initialized");
    return 0;
  }
  const std::span<const uint8_t> packets[] = {packet};
  size_t written = 0;
  if (Error err = WriteBatch(packets, &written)) return err;
  // WriteBatch either writes everything or returns an error, so success means the whole packet
  // went in.
  return static_cast<int>(packet.size());
}

Error TunInterface::WriteBatch(std::span<const std::span<const uint8_t>> packets, size_t* written) {
  *written = 0;
  auto device = getPacketDevice();
  if (!device) return Error::New("packet device is not initialized");
  // The device may take fewer packets than offered. If it takes 2 of 5, the next call starts at
  // the third. A count of zero is an error, since the loop would otherwise never end.
  while (*written < packets.size()) {
    auto n = device->Write(packets.subspan(*written), 0);
    if (!n.ok()) return n.error();
    if (*n <= 0) return Error::New("short write");
    *written += static_cast<size_t>(*n);
  }
  return Error();
}

Error TunInterface::Close() {
  // Taking the reference out first lets only one of several concurrent callers close the device;
  // the others find none and return success.
  auto device = takePacketDevice();
  if (!device) return Error();
  std::string name = GetName();
  const FmtArg args[] = {name};
  log(translate("closing_tun_interface", args));
  if (Error e = device->Close(); !e.ok()) {
    // Puts the device back so that Close can be called again.
    restorePacketDevice(device);
    return Errorf("close Wintun adapter %q: %w", name, e);
  }
  return Error();
}

std::string TunInterface::GetName() const {
  std::shared_lock<SharedMutex> lock(device_mu_);
  return name_;
}

int TunInterface::GetFileDescriptor() const {
  std::shared_lock<SharedMutex> lock(device_mu_);
  return fd_;
}

Error TunInterface::configureIPv6(const std::string& address) {
  const int mtu = mtu_;
  // The address is checked before the system is touched, and recorded only after the platform call
  // succeeds, so a failure leaves the recorded address as it was.
  if (Error err = checkTunnelIPv6(address, mtu)) return err;
  if (Error err = platformConfigureTunIPv6(GetName(), address, mtu)) return err;
  setLocalIPv6(address);
  return Error();
}

std::string TunInterface::localIPv6() const {
  std::shared_lock<SharedMutex> lock(device_mu_);
  return local_ipv6_;
}

void TunInterface::setLocalIPv6(std::string address) {
  std::unique_lock<SharedMutex> lock(device_mu_);
  local_ipv6_ = std::move(address);
}

std::shared_ptr<TunPacketDevice> TunInterface::getPacketDevice() const {
  std::shared_lock<SharedMutex> lock(device_mu_);
  return packet_device_;
}

void TunInterface::setPacketDevice(std::shared_ptr<TunPacketDevice> device) {
  std::unique_lock<SharedMutex> lock(device_mu_);
  packet_device_ = std::move(device);
  // Set to 1 with a device in place and to -1 when it is taken out.
  fd_ = 1;
}

std::shared_ptr<TunPacketDevice> TunInterface::takePacketDevice() {
  std::unique_lock<SharedMutex> lock(device_mu_);
  fd_ = -1;
  // The move empties the member, so a second caller gets null. Returning it without the move would
  // copy the reference and leave the device installed.
  return std::move(packet_device_);
}

void TunInterface::restorePacketDevice(std::shared_ptr<TunPacketDevice> device) {
  if (!device) return;
  std::unique_lock<SharedMutex> lock(device_mu_);
  // A device installed in the meantime is kept, and the one handed back is then let go.
  if (!packet_device_) {
    packet_device_ = std::move(device);
    fd_ = 1;
  }
}

}  // namespace velora
