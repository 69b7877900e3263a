#include "libs/core/time_text.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(TimeText, WritersPrintTheClockTheValueCarries) {
  auto paris = Location::Load("Europe/Paris");
  ASSERT_TRUE(paris);
  struct Case {
    Time t;
    const char* date_time;
    const char* general;
    const char* rfc1123;
    const char* key;
  };
  const Case cases[] = {
      {Time::Date(2026, 3, 5, 14, 7, 9, 0, Location::UTC()), "2026-03-05 14:07:09", "2026-03-05 14:07:09 +0000 UTC",
       "Thu, 05 Mar 2026 14:07:09 UTC", "2026-03-05_14-07-09"},
      {Time::Date(2026, 3, 5, 14, 7, 9, 250000000, Location::UTC()), "2026-03-05 14:07:09",
       "2026-03-05 14:07:09.25 +0000 UTC", "Thu, 05 Mar 2026 14:07:09 UTC", "2026-03-05_14-07-09"},
      {Time::Date(2026, 7, 1, 8, 0, 0, 1, *paris), "2026-07-01 08:00:00", "2026-07-01 08:00:00.000000001 +0200 CEST",
       "Wed, 01 Jul 2026 08:00:00 CEST", "2026-07-01_08-00-00"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 0, Location::Fixed("", -(5 * 3600 + 30 * 60))), "2026-01-02 03:04:05",
       "2026-01-02 03:04:05 -0530 -0530", "Fri, 02 Jan 2026 03:04:05 -0530", "2026-01-02_03-04-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.general);
    EXPECT_EQ(DateTimeText(c.t), c.date_time);
    EXPECT_EQ(DateText(c.t), std::string(c.date_time).substr(0, 10));
    EXPECT_EQ(GeneralTimeText(c.t), c.general);
    EXPECT_EQ(RFC1123(c.t), c.rfc1123);
    EXPECT_EQ(KeyTimeText(c.t), c.key);
  }
}

TEST(TimeText, KeyTextReadsBackAsUTC) {
  auto t = ParseKeyTimeText("2026-03-05_14-07-09");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RFC3339Nano(), "2026-03-05T14:07:09Z");
  EXPECT_TRUE(t->Loc().IsUTC());
  for (const char* bad : {"2026-13-05_14-07-09", "2026-02-30_14-07-09", "2026-03-05_24-00-00", "2026-03-05 14:07:09",
                          "2026-03-05_14-07-09x", "2026-03-05_14-07", ""}) {
    auto r = ParseKeyTimeText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrBadTime));
  }
}

}  // namespace
}  // namespace orvalo
