/*
 * Checks LeaderboardCSV by comparing its whole output, byte for byte, with text spelled out by
 * hand. The expected header is kHead, then any sector columns the board calls for, then kTail.
 * Line builds the rows, which the second test adjusts before exporting them.
 */
#include "pkg/results/leaderboard_csv.h"

#include <gtest/gtest.h>

#include "pkg/results/database_fixture_test.h"

namespace orvalo::results {
namespace {

const char* const kHead =
    "Position,Name,GUID,Cup Category,Session Type,Track ID,Track Layout ID,Track Name,Car Model ID,Car Model,Class,"
    "Lap Time (ms),Delta To Best (ms),";
const char* const kTail = "Ballast (kg),Num Laps,Result Date,Server ID,Result URL\n";

LeaderboardLine Line(std::string name, int64_t lap_ms, int sectors) {
  LeaderboardLine l;
  l.Name = std::move(name);
  l.GUID = "7656";
  l.CarModelID = "car_a";
  l.CarModel = "Car A";
  l.TrackID = "monza";
  l.TrackLayoutID = "gp";
  l.ServerID = 2;
  l.SessionType = SessionType::kRace;
  l.ResultDate = Time::Date(2025, 1, 31, 20, 0, 0, 0, Location::UTC());
  // 90000 becomes 90000999999 ns, which must print as 90000; against the best of 90000 ms the
  // 999999 ns left over must print as a delta of 0.
  l.LapTime = Duration(lap_ms * 1000000 + 999999);  // whole milliseconds, toward zero
  l.LeaderboardBestLapTime = Duration::Milliseconds(90000);
  l.NumLaps = 3;
  for (int i = 0; i < sectors; i++) Fill(l.Sectors).push_back(Sector{{}, Duration::Milliseconds(30000 + i), true, 0, 0});
  return l;
}

TEST(LeaderboardCSV, AnEmptyBoardIsTheHeaderWithoutSectors) {
  EXPECT_EQ(LeaderboardCSV(Leaderboard(), FakeNamer()), std::string(kHead) + kTail);
}

TEST(LeaderboardCSV, LinesKeepNumbersAndNeutraliseFormulas) {
  Leaderboard lb;
  // The name gains an apostrophe in front, and its own quotes are doubled inside a quoted cell.
  lb.push_back(Line("=HYPERLINK(\"http://x\")", 90000, 4));
  lb.push_back(Line("Smith, \"Jo\"\nJr", 91500, 3));
  // The number stays -10 in the output, while the class -GT3 below, text that starts with the same
  // sign, gets an apostrophe.
  lb.back().Ballast = -10;
  lb.back().CupCategory = CupCategory::kProAm;
  lb.back().Class = "-GT3";
  EXPECT_EQ(LeaderboardCSV(lb, FakeNamer()),
            std::string(kHead) + "Sector 1 (ms),Sector 2 (ms),Sector 3 (ms),Sector 4 (ms)," + kTail +
                "1,\"'=HYPERLINK(\"\"http://x\"\")\",7656,None,Race,monza,gp,Autodromo monza gp,car_a,Car A,,90000,0,"
                "30000,30001,30002,30003,0,3,2025-01-31 20:00:00 +0000 UTC,2,/server/2/result/2025-01-31_20-00-00_RACE\n"
                "2,\"Smith, \"\"Jo\"\"\nJr\",7656,Pro-Am,Race,monza,gp,Autodromo monza gp,car_a,Car A,'-GT3,91500,1500,"
                "30000,30001,30002,-10,3,2025-01-31 20:00:00 +0000 UTC,2,/server/2/result/2025-01-31_20-00-00_RACE\n");
}

}  // namespace
}  // namespace orvalo::results
