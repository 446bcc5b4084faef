/*
 * Builds small error chains and checks that texts, kinds and payloads can still be read through
 * every layer, and that a lookup which matches nothing reports so.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace moxel {
namespace {

inline constexpr ErrorKind kTestKind{"test kind"};
inline constexpr ErrorKind kOtherKind{"other kind"};

struct Listing {
  int files;
};

TEST(ErrorTest, WrapThreeLevelsKeepsTextAndKind) {
  Error cause(kTestKind, "disk full");
  // The innermost call runs first, so the prefixes pile up from right to left while the kind stays
  // on the cause, three links down.
  Error wrapped = Wrap(Wrap(Wrap(cause, "c"), "b"), "a");
  EXPECT_EQ(wrapped.Text(), "a: b: c: disk full");
  EXPECT_TRUE(IsKind(wrapped, kTestKind));
  EXPECT_FALSE(IsKind(wrapped, kOtherKind));
  EXPECT_FALSE(IsKind(Error("plain"), kTestKind));
}

TEST(ErrorTest, AsFindsPayloadTwoLevelsDown) {
  Error partial = Error::WithPayload(Listing{42}, "partial listing");
  Error wrapped = Wrap(Wrap(partial, "list folder"), "enqueue");
  const Listing* found = As<Listing>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->files, 42);
  // The payload's type must match exactly, so the walk passes all three layers and ends with
  // nullptr.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(ErrorTest, WrapTextKeepsCauseWhenTextIsOwn) {
  Error cause(kTestKind, "not found");
  Error e = WrapText(cause, "not found: aria2c (searched /bin)");
  EXPECT_EQ(e.Text(), "not found: aria2c (searched /bin)");
  EXPECT_TRUE(IsKind(e, kTestKind));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "not found");
}

TEST(ErrorTest, WrapKindAddsAnOuterKind) {
  static constexpr ErrorKind kOuter{"outer"};
  Error cause(kTestKind, "HTTP 500");
  // The outer Wrap sets no kind itself, so kOuter is found one link down and kTestKind two.
  Error e = Wrap(WrapKind(cause, kOuter, cause.Text()), "list");
  EXPECT_EQ(e.Text(), "list: HTTP 500");
  EXPECT_TRUE(IsKind(e, kOuter));
  EXPECT_TRUE(IsKind(e, kTestKind));
  EXPECT_FALSE(IsKind(cause, kOuter));
}

TEST(ErrorTest, FailWrapOnResult) {
  Result<int> failed = Fail(kTestKind, "boom");
  Result<int> outer = FailWrap(failed, "step");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().Text(), "step: boom");
  EXPECT_TRUE(IsKind(outer.error(), kTestKind));
}

}  // namespace
}  // namespace moxel
