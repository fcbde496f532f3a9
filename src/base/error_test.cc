/*
 * Exercises error chains and Result through their public calls. Chains are built with errorf,
 * where %w links a cause and %v only copies its text, then searched by identity with isError or by
 * type with findError.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

// A leaf error, as it keeps the default empty wrapped(); n tells apart two nodes of the same type.
class KindA : public ErrorNode {
 public:
  explicit KindA(int n) : n(n) {}
  std::string text() const override { return "kind a " + std::to_string(n); }
  int n;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(newError("x"));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  const Error sentinel = newError("unauthorized");
  const Error lookalike = newError("unauthorized");
  const Error wrapped = errorf("outer: %w", errorf("inner: %w", sentinel));
  EXPECT_EQ(wrapped.text(), "outer: inner: unauthorized");
  EXPECT_TRUE(isError(wrapped, sentinel));
  EXPECT_FALSE(isError(wrapped, lookalike));
  EXPECT_FALSE(isError(errorf("outer: %v", sentinel), sentinel)) << "%v must not wrap";
}

TEST(ErrorTest, MultiWrapSearchIsDepthFirstInWrapOrder) {
  const Error first = makeError<KindA>(1);
  const Error second = makeError<KindA>(2);
  const Error deep = errorf("deep: %w", first);
  // The search visits multi, rejected, deep, first, then second, so n is 1 although second is a
  // direct cause.
  const Error multi = errorf("%w: %w (%w)", newError("rejected"), deep, second);
  EXPECT_EQ(multi.text(), "rejected: deep: kind a 1 (kind a 2)");
  const KindA* found = findError<KindA>(multi);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->n, 1) << "the deep first branch comes before the later sibling";
  EXPECT_TRUE(isError(multi, second));
  EXPECT_EQ(findError<KindA>(newError("plain")), nullptr);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  // On a value, error() returns an empty Error and does not touch the variant's other alternative.
  EXPECT_FALSE(ok.error());
  Result<int> bad = newError("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad");
}

}  // namespace
}  // namespace base
