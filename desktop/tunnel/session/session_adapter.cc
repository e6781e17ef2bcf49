/*
 * Keeps one shared adapter pointer and a set-up mark under a mutex. Writers copy the pointer under
 * the lock and write after releasing it, so a slow write does not hold up Publish or Take, and an
 * adapter taken meanwhile stays alive until that write returns.
 */
#include "desktop/tunnel/session/session_adapter.h"

namespace velora {

void SessionAdapter::BeginSetup() {
  std::lock_guard<std::mutex> lock(mu_);
  setting_up_ = true;
}

void SessionAdapter::Publish(std::shared_ptr<TunInterface> adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  adapter_ = std::move(adapter);
  setting_up_ = false;
}

std::shared_ptr<TunInterface> SessionAdapter::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  setting_up_ = false;
  return std::move(adapter_);
}

std::shared_ptr<TunInterface> SessionAdapter::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return adapter_;
}

// Fills `dropped` only when there is no adapter. BeginSetup leaves an existing adapter in place,
// so packets still reach it while the mark is set.
std::shared_ptr<TunInterface> SessionAdapter::Target(AdapterWriteResult* dropped) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!adapter_) {
    dropped->status = setting_up_ ? AdapterWriteResult::Status::kAdapterSettingUp : AdapterWriteResult::Status::kNoAdapter;
  }
  return adapter_;
}

AdapterWriteResult SessionAdapter::Write(std::span<const uint8_t> packet) const {
  AdapterWriteResult result;
  std::shared_ptr<TunInterface> adapter = Target(&result);
  if (!adapter) return result;
  Result<int> written = adapter->Write(packet);
  if (written.ok()) {
    result.bytes_written = static_cast<size_t>(*written);
  } else {
    result.error = written.error();
  }
  return result;
}

AdapterWriteResult SessionAdapter::WriteBatch(std::span<const std::span<const uint8_t>> packets, size_t* written) const {
  *written = 0;
  AdapterWriteResult result;
  std::shared_ptr<TunInterface> adapter = Target(&result);
  if (!adapter) return result;
  // `written` was zeroed on entry, so a batch dropped for want of an adapter reports 0.
  result.error = adapter->WriteBatch(packets, written);
  return result;
}

}  // namespace velora
