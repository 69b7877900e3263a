/*
 * Pins down how errors compare, wrap and travel through Expected. A namespace-scope sentinel is
 * wrapped, returned and looked up again, and identity rather than text must decide each match.
 */
#include "libs/core/error.h"

#include <gtest/gtest.h>

#include "libs/core/expected.h"

namespace orvalo {
namespace {

const Error ErrNotFound = Error::New("orvalo: server not found");

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = Error::New("orvalo: server not found");
  EXPECT_TRUE(ErrNotFound.Is(ErrNotFound));
  EXPECT_FALSE(same_text.Is(ErrNotFound));
  EXPECT_EQ(same_text.Message(), ErrNotFound.Message());
}

TEST(Error, WrapKeepsEveryWrappedSentinel) {
  Error inner = ErrNotFound.Wrap("load server 3");
  // Two levels of wrapping make Is() walk the whole chain: outer, then inner, then the sentinel.
  Error outer = inner.Wrapf("start {}", "preset");
  EXPECT_EQ(outer.Message(), "start preset: load server 3: orvalo: server not found");
  EXPECT_TRUE(outer.Is(ErrNotFound));
  EXPECT_TRUE(outer.Is(inner));
  // Links run from wrapper to cause, so the inner error knows nothing of the outer one.
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_TRUE(outer.Unwrap().Is(inner));
}

Status Fails() { return Unexpected(ErrNotFound); }
Expected<int> Chain() {
  // The macro returns from Chain() here, turning a failed Status into a failed Expected<int>.
  ORVALO_TRY(Fails());
  return 1;
}

TEST(Error, TryPropagates) {
  auto r = Chain();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
}

TEST(Error, EmptyErrorIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Is(ErrNotFound));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

}  // namespace
}  // namespace orvalo
