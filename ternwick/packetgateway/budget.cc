/*
 * Applies reservations and releases along the chain from a budget up to its root. Calls that touch
 * the counts take the mutex the tree shares, and the Locked helpers expect it to be held. A
 * reservation checks the whole chain before it charges any level, so a refusal leaves nothing to
 * undo. HeadroomCharge splits a charge between a fixed allowance and such a budget.
 */
#include "ternwick/packetgateway/budget.h"

#include <algorithm>
#include <cstdio>

namespace velora::packetgateway {

std::shared_ptr<Budget> Budget::NewRoot(int64_t limit) {
  return std::make_shared<Budget>(Private{}, std::make_shared<std::mutex>(), nullptr, limit);
}

std::shared_ptr<Budget> Budget::NewChild(std::shared_ptr<Budget> parent, int64_t limit) {
  auto mu = parent->mu_;
  return std::make_shared<Budget>(Private{}, std::move(mu), std::move(parent), limit);
}

bool Budget::canReserveLocked(int64_t n) const {
  for (const Budget* b = this; b; b = b->parent_.get()) {
    // Subtracting from the limit avoids overflow in used_ + n for a huge n. With 90 of 100 used at
    // the root, 20 is refused even when the child is empty.
    if (b->failed_ || b->limit_ - b->used_ < n) return false;
  }
  return true;
}

void Budget::chargeLocked(int64_t n) {
  for (Budget* b = this; b; b = b->parent_.get()) {
    b->used_ += n;
    b->peak_ = std::max(b->peak_, b->used_);
  }
}

bool Budget::Reserve(int64_t n) {
  if (n < 0) return false;
  std::lock_guard lock(*mu_);
  if (!canReserveLocked(n)) return false;
  chargeLocked(n);
  return true;
}

std::pair<bool, bool> Budget::reserveWithHeadroom(int64_t n, int64_t headroom) {
  if (n < 0 || headroom < 0) return {false, false};
  std::lock_guard lock(*mu_);
  if (!canReserveLocked(n)) return {false, false};
  for (const Budget* b = this; b; b = b->parent_.get()) {
    // Every level must keep the headroom: limit 100, used 60 and n 30 leave 10, so a headroom of
    // 20 refuses and 10 passes.
    if (b->limit_ - b->used_ - n < headroom) return {false, true};
  }
  chargeLocked(n);
  return {true, false};
}

void Budget::Release(int64_t n) {
  std::lock_guard lock(*mu_);
  bool bad = n < 0;
  for (const Budget* b = this; b && !bad; b = b->parent_.get()) bad = b->used_ < n;
  if (bad) {
    if (!failed_) std::fputs("exit budget underflow\n", stderr);
    // Ancestors stay unmarked, so siblings can still reserve, while budgets below this one are
    // refused too.
    failed_ = true;
    return;
  }
  for (Budget* b = this; b; b = b->parent_.get()) b->used_ -= n;
}

bool Budget::Failed() const {
  std::lock_guard lock(*mu_);
  return failed_;
}

std::pair<int64_t, int64_t> Budget::Usage() const {
  std::lock_guard lock(*mu_);
  return {used_, peak_};
}

bool Budget::IsBelow(const Budget* ancestor) const {
  // Needs no lock, since parent_ is not changed after construction.
  for (const Budget* b = parent_.get(); b; b = b->parent_.get()) {
    if (b == ancestor) return true;
  }
  return false;
}

bool HeadroomCharge::Reserve(int64_t n) {
  if (n < 0) return false;
  // With a headroom of 10, Reserve(15) takes 10 from it and 5 from the budget; Release(8) then
  // returns 5 to the budget and 3 to the headroom.
  const int64_t fromHeadroom = std::min(n, headroom_ - fromHeadroom_);
  const int64_t rest = n - fromHeadroom;
  if (rest > 0 && !budget_->Reserve(rest)) return false;
  fromHeadroom_ += fromHeadroom;
  fromBudget_ += rest;
  return true;
}

void HeadroomCharge::Release(int64_t n) {
  const int64_t toBudget = std::min(std::max<int64_t>(n, 0), fromBudget_);
  if (toBudget > 0) budget_->Release(toBudget);
  fromBudget_ -= toBudget;
  const int64_t rest = n - toBudget;
  if (rest > fromHeadroom_) {
    // More than was charged: a holder's accounting fault, which fails the budget (as any
    // release it cannot match does) instead of taking bytes that others hold.
    budget_->Release(-1);
    fromHeadroom_ = 0;
    return;
  }
  fromHeadroom_ -= rest;
}

}  // namespace velora::packetgateway
