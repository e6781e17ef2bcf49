// Budget: a tree of byte budgets with all-or-nothing reservations.
//
// A reservation or release applies to a budget and every ancestor, atomically under the
// lock shared by the whole tree (the root's). Budgets are shared: a child keeps its
// parent alive. Whoever reserves bytes releases them. A release of more than is held is
// a holder's accounting fault: it changes nothing and marks the budget failed, so later
// reservations through it are refused and its owner can end just that session instead
// of the whole process. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velora::packetgateway {

class Budget {
 public:
  static std::shared_ptr<Budget> NewRoot(int64_t limit);
  static std::shared_ptr<Budget> NewChild(std::shared_ptr<Budget> parent, int64_t limit);

  bool Reserve(int64_t n);
  bool ReserveWithHeadroom(int64_t n, int64_t headroom) { return reserveWithHeadroom(n, headroom).first; }
  // (reserved, refused only because of the headroom).
  std::pair<bool, bool> reserveWithHeadroom(int64_t n, int64_t headroom);
  // Releasing more than is reserved changes nothing, marks this budget failed and
  // reports the fault once on stderr.
  void Release(int64_t n);
  // Whether a release on this budget ever exceeded what was reserved.
  bool Failed() const;
  // (used, peak).
  std::pair<int64_t, int64_t> Usage() const;

  int64_t limit() const { return limit_; }
  const Budget* parent() const { return parent_.get(); }
  // Whether this budget lies strictly below `ancestor` in its tree.
  bool IsBelow(const Budget* ancestor) const;

  struct Private {};
  Budget(Private, std::shared_ptr<std::mutex> mu, std::shared_ptr<Budget> parent, int64_t limit)
      : mu_(std::move(mu)), parent_(std::move(parent)), limit_(limit) {}

 private:
  bool canReserveLocked(int64_t n) const;
  void chargeLocked(int64_t n);

  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Budget> parent_;
  int64_t limit_;
  int64_t used_ = 0;
  int64_t peak_ = 0;
  bool failed_ = false;
};

// Charges whose first `headroom` bytes come out of an allowance its owner already holds
// in the budget, and only the rest from the budget itself; releases give the budget its
// part back first. Not thread-safe: the caller serializes Reserve and Release.
class HeadroomCharge {
 public:
  HeadroomCharge(std::shared_ptr<Budget> budget, int64_t headroom)
      : budget_(std::move(budget)), headroom_(headroom) {}
  bool Reserve(int64_t n);
  void Release(int64_t n);

 private:
  const std::shared_ptr<Budget> budget_;
  const int64_t headroom_;
  int64_t fromHeadroom_ = 0, fromBudget_ = 0;
};

}  // namespace velora::packetgateway
