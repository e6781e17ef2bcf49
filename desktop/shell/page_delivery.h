// What reaches the page while the window is hidden. Events are dropped (the program
// pushes fresh state when the window is shown again); results of calls wait in a queue
// and come out in one batch, in order, at the next show. The queue holds at most
// `kPageResultQueueLimit` results: beyond that the oldest is dropped and counted, and the
// first drop of each hidden period writes one log line.
//
// Thread-safe; the shell calls it on its window thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/page_bridge.h"

namespace velora {

inline constexpr size_t kPageResultQueueLimit = 256;

// The result of call `id` of the page.
struct PageResult {
  uint64_t id = 0;
  PageCallResult result;
};

class PageDelivery {
 public:
  // `log` receives (level, line) for the overflow line.
  explicit PageDelivery(std::function<void(const std::string& level, const std::string& line)> log);

  // The results to hand to the page now: `result` itself when visible, nothing when
  // hidden (it is queued).
  std::vector<PageResult> Push(PageResult result);
  // Records the visibility; on a change to visible returns the queued results in order.
  std::vector<PageResult> SetVisible(bool visible);
  bool EventsAllowed() const;
  // Results dropped from a full queue since start.
  uint64_t Dropped() const;

 private:
  const std::function<void(const std::string&, const std::string&)> log_;
  mutable std::mutex mu_;
  bool visible_ = true;
  bool overflowLogged_ = false;  // in this hidden period
  uint64_t dropped_ = 0;
  std::deque<PageResult> pending_;
};

}  // namespace velora
