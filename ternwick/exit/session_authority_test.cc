#include "ternwick/exit/session_authority.h"

#include <gtest/gtest.h>

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

TEST(ExitSessionAuthority, EndsAtTheExpiryAndFollowsMovesBothWays) {
  auto past = SessionAuthority::New(Context::Background(), WallClock::now() - 1s);
  EXPECT_TRUE(past->context()->WaitFor(2s));
  EXPECT_FALSE(past->Update(WallClock::now() + 1h));

  auto a = SessionAuthority::New(Context::Background(), WallClock::now() + 150ms);
  const WallTime later = WallClock::now() + 400ms;
  EXPECT_TRUE(a->Update(later));
  EXPECT_TRUE(a->Update(later));  // the same expiry again: still holds
  EXPECT_FALSE(a->Update(WallClock::now() - 1ms));
  EXPECT_FALSE(a->context()->WaitFor(250ms));  // the old expiry passed: extended
  EXPECT_TRUE(a->context()->WaitFor(2s));
  EXPECT_EQ(a->Deadline(), later);

  auto b = SessionAuthority::New(Context::Background(), WallClock::now() + 1h);
  EXPECT_TRUE(b->Update(WallClock::now() + 50ms));  // moved earlier: takes effect at once
  EXPECT_TRUE(b->context()->WaitFor(2s));
}

TEST(ExitSessionAuthority, StopEndsItForGoodAndAuthorizedContextsFollowIt) {
  auto a = SessionAuthority::New(Context::Background(), WallClock::now() + 1h);
  SessionRequest request;
  request.Authority = a;
  auto [ctx, cancel] = AuthorizedContext(request, Context::Background());
  EXPECT_FALSE(ctx->Done());
  const WallTime deadline = a->Deadline();
  a->Stop();
  a->Stop();
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(a->Update(WallClock::now() + 2h));
  EXPECT_EQ(a->Deadline(), deadline);
  cancel();
  // Derived from an authority that already ended: starts ended.
  auto [late, cancelLate] = AuthorizedContext(request, Context::Background());
  EXPECT_TRUE(late->Done());
  cancelLate();
  // Without an authority the account's expiry bounds it.
  SessionRequest plain;
  plain.Account.ExpiresAt = WallClock::now() + 50ms;
  auto [bounded, cancelBounded] = AuthorizedContext(plain, Context::Background());
  EXPECT_TRUE(bounded->WaitFor(2s));
  cancelBounded();
}

}  // namespace
}  // namespace velora::ternwick::exit
