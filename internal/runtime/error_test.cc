/*
 * Checks how errors built by wrapping, joining or attaching a payload can still be searched for
 * what they came from, and that a Result holds either a value or an error. Messages are compared
 * as exact text, so a changed separator fails here.
 */
#include "internal/runtime/error.h"

#include <gtest/gtest.h>

#include "internal/runtime/result.h"

namespace velora {
namespace {

const Error kErrSentinel = Error::New("connection is closing");

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsIdentity) {
  Error e = Error::Wrap("send echo", Error::Wrap("write frame", kErrSentinel));
  EXPECT_EQ(e.message(), "send echo: write frame: connection is closing");
  EXPECT_TRUE(e.Is(kErrSentinel));
  EXPECT_FALSE(e.Is(Error::New("connection is closing")));  // same text, other identity
  EXPECT_TRUE(Error::Wrap("ctx", Error()).ok());
}

TEST(ErrorTest, JoinListsEachFailureOnItsOwnLine) {
  Error a = Error::New("remove route a");
  Error b = Error::New("remove route b");
  // The empty error in the middle must add neither text nor a blank line.
  Error joined = Error::Join({a, Error(), b});
  EXPECT_EQ(joined.message(), "remove route a\nremove route b");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

struct WriteFailure {
  int code;
};

TEST(ErrorTest, PayloadIsFoundThroughTheChain) {
  Error e = Error::Wrap("relay", Error::WithPayload("write failed", WriteFailure{104}));
  // ASSERT stops the test on a null pointer, because the next line dereferences it.
  ASSERT_NE(e.As<WriteFailure>(), nullptr);
  EXPECT_EQ(e.As<WriteFailure>()->code, 104);
  EXPECT_EQ(Error::New("x").As<WriteFailure>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace velora
