#include "libs/core/uuid.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(Uuid, ParseIsStrict) {
  auto u = Uuid::Parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  for (const char* bad : {"", "3f2504e04f8911d39a0c0305e82c3301", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
                          "3f2504e0-4f89-11d3-9a0c-0305e82c330g", "../../../etc/passwd-0000-0000-000000",
                          "3f2504e0-4f89-11d3-9a0c_0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c33-1",
                          "3f2504e0-4f89-11d3-9a0c-0305e82c33\xff" "1", "-f2504e0-4f89-11d3-9a0c-0305e82c3301"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
}

TEST(Uuid, NewV4IsVersion4AndUnique) {
  Uuid a = Uuid::NewV4(), b = Uuid::NewV4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.String()[14], '4');
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid::FromBytes(a.Bytes()), a);
}

}  // namespace
}  // namespace orvalo
