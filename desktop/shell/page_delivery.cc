/*
 * Decides whether a call's result reaches the page now or at the next show. Push hands the result
 * straight back while visible and queues it while hidden; SetVisible empties the queue on the
 * change from hidden to visible. One mutex covers the flag, the queue and the drop count, so a
 * result is either returned or queued, never both.
 */
#include "desktop/shell/page_delivery.h"

#include "internal/runtime/format.h"

namespace velora {

PageDelivery::PageDelivery(std::function<void(const std::string&, const std::string&)> log) : log_(std::move(log)) {}

std::vector<PageResult> PageDelivery::Push(PageResult result) {
  bool log_overflow = false;
  {
    std::lock_guard lock(mu_);
    if (visible_) return {std::move(result)};
    if (pending_.size() >= kPageResultQueueLimit) {
      // With 256 results waiting, one leaves and the new one enters, so the size stays at 256.
      pending_.pop_front();
      ++dropped_;
      log_overflow = !overflowLogged_;
      overflowLogged_ = true;
    }
    pending_.push_back(std::move(result));
  }
  // Logged outside the lock: the log may reach the page's emitters.
  if (log_overflow && log_) {
    log_("warn", Sprintf("Page results held while the window is hidden exceed %d; dropping the oldest",
                         kPageResultQueueLimit));
  }
  return {};
}

std::vector<PageResult> PageDelivery::SetVisible(bool visible) {
  std::lock_guard lock(mu_);
  const bool showing = visible && !visible_;
  visible_ = visible;
  if (!visible) return {};
  overflowLogged_ = false;
  if (!showing) return {};
  // Moving leaves hollow elements in the deque; without the clear that follows, the next show
  // would return them again.
  std::vector<PageResult> batch(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  return batch;
}

bool PageDelivery::EventsAllowed() const {
  std::lock_guard lock(mu_);
  return visible_;
}

uint64_t PageDelivery::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace velora
