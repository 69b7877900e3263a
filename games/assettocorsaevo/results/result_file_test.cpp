/*
 * Checks how a result file's text becomes a typed record, a session of the result model and a
 * stamped document, and how such a document reaches the disk. The conversion tests send fixture
 * files through ParseResult and SessionResultFromResult and compare places, laps and collisions
 * with expected values. The file tests give the parser short inline texts, compare stamped output
 * with a stored fixture, and write into a directory named after the process id. Fixtures are read
 * from the folder that the macro ORVALO_RESULT_FIXTURES gives at compile time.
 */
#include "games/assettocorsaevo/results/result_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvalo::assettocorsaevo::results {
namespace {

namespace fs = std::filesystem;
namespace model = orvalo::results;

// A fixture that cannot be opened yields an empty string, not a failure of its own; ParseResult
// then reports it as ErrUnexpectedEnd.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ORVALO_RESULT_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
// parse the test goes on with an empty Result.
Result Parsed(const std::string& name) {
  auto r = ParseResult(Fixture(name));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message());
  return r ? *r : Result{};
}

// One GUID per place, in the order of the places, so a single comparison covers both the ranking
// and who is in it. A place without drivers makes at(0) throw, which fails the test.
std::vector<std::string> GUIDs(const model::SessionResult& s) {
  std::vector<std::string> out;
  for (const auto& p : model::Items(s.Places)) out.push_back(model::Items(p.Drivers).at(0).GUID);
  return out;
}

TEST(ResultImportConversion, CarsGoToTheDriverOfTheirLastLapAndOthersGetTheirIndexCar) {
  const std::string name = "Practice_20250301_184512_0.json";
  model::SessionResult s = SessionResultFromResult(Parsed(name), name, 3, "preset-id");
  EXPECT_EQ(s.Type, model::SessionType::kPractice);
  EXPECT_TRUE(s.Date.Equal(Time::Date(2025, 3, 1, 18, 45, 12, 0, Location::UTC())));
  EXPECT_EQ(s.ServerID, 3);
  EXPECT_EQ(s.TrackID, "monza");
  EXPECT_EQ(s.TrackLayoutID, "gp");
  EXPECT_EQ(s.PresetID, "preset-id");
  EXPECT_EQ(s.OriginalFileName, name);
  EXPECT_EQ(s.CollisionMagnitudeMetric, "Km/h");

  // Bo drove car 1 last and has a valid lap; Cy only an invalid one; Ada lost
  // car 1 to Bo and takes the car at her own index without laps; Di has no car.
  EXPECT_EQ(GUIDs(s), (std::vector<std::string>{"S2", "S3", "S1"}));
  const auto& places = model::Items(s.Places);
  const model::Place& bo = places[0];
  EXPECT_EQ(bo.Position, 1);
  EXPECT_EQ(model::Items(bo.Drivers)[0].Name, "Bo");
  EXPECT_EQ(bo.CarModel, "GT3 One");
  EXPECT_EQ(bo.CarModelID, "GT3 One");
  EXPECT_EQ(bo.RaceNumber, 11);
  EXPECT_EQ(bo.CupCategory, model::CupCategory::kNone);
  // ASSERT, since the indexing below would be undefined on a shorter list.
  ASSERT_EQ(model::Items(bo.Laps).size(), 2u);
  const model::Lap& pitted = model::Items(bo.Laps)[0];
  EXPECT_TRUE(pitted.Valid);
  EXPECT_TRUE(pitted.HasPitted);
  // The file's Lap has no race position, so the session's lap carries -1.
  EXPECT_EQ(pitted.RacePositionOnLap, -1);
  EXPECT_EQ(pitted.DriverGUID, "S2");
  ASSERT_EQ(model::Items(pitted.Sectors).size(), 2u);
  EXPECT_EQ(model::Items(pitted.Sectors)[0].Time, Duration::Milliseconds(45000));
  EXPECT_EQ(bo.TotalRaceTime, Duration::Milliseconds(189000));

  EXPECT_EQ(places[1].Position, 2);
  EXPECT_EQ(model::Items(places[1].Drivers)[0].Name, "Cy Three");
  const model::Place& ada = places[2];
  EXPECT_EQ(ada.CarModel, "GT3 One");
  // The list is set but empty: a driver without laps is told apart from laps that are absent.
  EXPECT_TRUE(ada.Laps.has_value());
  EXPECT_TRUE(model::Items(ada.Laps).empty());
  EXPECT_EQ(ada.TotalRaceTime, Duration());

  // Car 2's two collisions, by time; the one of a car without laps is gone.
  const auto& cs = model::Items(s.Collisions);
  ASSERT_EQ(cs.size(), 2u);
  // The file counts collision times in milliseconds from the server's start, so 900 and 1500
  // become 18:00:00.9 and 18:00:01.5.
  Time start = Time::Date(2025, 3, 1, 18, 0, 0, 0, Location::UTC());
  EXPECT_TRUE(cs[0].Date.Equal(start.Add(Duration::Milliseconds(900))));
  EXPECT_TRUE(cs[1].Date.Equal(start.Add(Duration::Milliseconds(1500))));
  EXPECT_EQ(cs[1].DriverGUID, "S3");
  EXPECT_EQ(cs[1].Collider, "wall");
  EXPECT_TRUE(cs[1].CausedDamage);
  EXPECT_EQ(cs[1].Magnitude, 42.5);
  EXPECT_EQ(cs[1].Lap, -1);
  EXPECT_EQ(cs[1].World.WorldZ, 3);
  EXPECT_EQ(cs[1].Relative.RelativeX, 4);
  EXPECT_EQ(cs[1].Normal.NormalY, 8);
}

TEST(ResultImportConversion, RacesOrderByLapsThenTotalTime) {
  const std::string name = "Race_20250301_190000_1.json";
  model::SessionResult s = SessionResultFromResult(Parsed(name), name, 0, "");
  EXPECT_EQ(s.Type, model::SessionType::kRace);
  // B and A both have three laps, B in less time; C has two.
  EXPECT_EQ(GUIDs(s), (std::vector<std::string>{"SB", "SA", "SC"}));
}

TEST(ResultImportConversion, SessionTypes) {
  // The enum is compared by number. A name the conversion does not know and an empty one both give
  // -1 instead of an error.
  const std::pair<const char*, int> cases[] = {
      {"Practice", 0}, {"Qualify", 1}, {"Race", 2}, {"WarmUp", 4}, {"Sprint", -1}, {"", -1}};
  for (const auto& [text, want] : cases) {
    // Doubled braces are fmt's escape for single ones, so the first case parses {"session_type":
    // "Practice"}.
    auto r = ParseResult(fmt::format(R"({{"session_type": "{}"}})", text));
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int>(SessionResultFromResult(*r, "x", 0, "").Type), want) << text;
  }
}

TEST(ResultImportFile, TextCutAtItsEndIsTypedApartFromBrokenText) {
  const char* cut[] = {"", "{\"a\": 12", "{\"laps\": [tru", "{\"session_type\": \"Ra", "{\"a\":", "{\"a\": 1,"};
  for (const char* text : cut) {
    auto r = ParseResult(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrUnexpectedEnd)) << text << ": " << r.error().Message();
  }
  // Texts that more input could not mend: something after a complete value, valid JSON that is not
  // an object, fields of the wrong type, and 1e400, which is beyond the range of a double.
  const char* broken[] = {"{} x",           "{\"a\": x}",        "null", "[]", "{\"drivers\": \"none\"}",
                          "{\"laps\": [{\"time\": \"slow\"}]}", "{\"gridwarden\": {\"server_start_time\": \"soon\"}}",
                          "{\"laps\": [{\"time\": 1e400}]}"};
  for (const char* text : broken) {
    auto r = ParseResult(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrBadResultFile)) << text << ": " << r.error().Message();
  }
}

TEST(ResultImportFile, StampKeepsTheDocumentAndAppendsTheStamp) {
  Result r = Parsed("Qualify_20250302_101500_2.json");
  Time start = Time::Date(2025, 3, 2, 9, 58, 7, 123456789, Location::UTC());
  // Compares the whole text, so key order, escaping and the closing line feed count as well.
  EXPECT_EQ(StampedText(r, start), Fixture("Qualify_20250302_101500_2.stamped"));

  // A stamp already there is replaced where it stands.
  auto stamped = ParseResult(StampedText(r, start));
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(stamped->ServerStartTime.Equal(start));
  Time later = start.Add(Duration::Hours(1));
  // ordered_json keeps the keys as the text has them; the plain json type sorts them, and the
  // first key would then prove nothing about the document's order.
  auto again = nlohmann::ordered_json::parse(StampedText(*stamped, later));
  EXPECT_EQ(again.items().begin().key(), "server_name");
  EXPECT_EQ(again["gridwarden"]["server_start_time"], "2025-03-02T10:58:07.123456789Z");
}

TEST(ResultImportFile, AtomicWriteKeepsTheModeAndLeavesNoTemporaryFile) {
  // The process id in the name keeps test runs at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("acevo-write-" + std::to_string(::getpid()));
  fs::create_directories(dir / "results");
  fs::path file = dir / "results" / "a.json";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomically(file.string(), dir.string(), "new\n"));
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mode must come from the file that was replaced, not from the temporary one renamed over
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "new\n");
  // The iterator does not descend, so it counts the entries of the temporary directory itself; a
  // file left behind would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // only "results"

  // The umask belongs to the whole process, so it is fixed for one call and then put back. 0666
  // without the bits of 022 gives 0644.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(WriteFileAtomically((dir / "results" / "b.json").string(), dir.string(), "{}\n"));
  ::umask(mask);
  ::stat((dir / "results" / "b.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The target's folder does not exist, so the write has to fail, and the count after it shows
  // that the temporary file went too.
  EXPECT_FALSE(WriteFileAtomically((dir / "missing" / "c.json").string(), dir.string(), "{}\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  fs::remove_all(dir);
}

TEST(ResultImportFile, DatesFromNames) {
  struct Case {
    const char* name;
    bool dated;
    Time want;
  };
  // The undated names fail in turn on missing parts, month 13, 29 February in a year that is not a
  // leap year, the time 24:60:00, and 7 digits each where 8 and 6 belong.
  const Case cases[] = {
      {"Race_20250301_184512_0.json", true, Time::Date(2025, 3, 1, 18, 45, 12, 0, Location::UTC())},
      {"x_20240229_000000_y", true, Time::Date(2024, 2, 29, 0, 0, 0, 0, Location::UTC())},
      {"20250301_184512", false, {}},             // no first and last part
      {"Race_20250301_184512.json", false, {}},  // the time is the last part
      {"Race_20251301_184512_0.json", false, {}},
      {"Race_20230229_184512_0.json", false, {}},
      {"Race_20250301_246000_0.json", false, {}},
      {"Race_2025031_1845120_0.json", false, {}},
      {"a_b_c_d", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ResultFileDate(c.name);
    EXPECT_EQ(got.has_value(), c.dated) << c.name;
    if (got && c.dated) {
      EXPECT_TRUE(got->Equal(c.want)) << c.name;
    }
  }
  // The current time cannot be matched exactly, so the clock is read first and the result must not
  // lie before that.
  Time before = Time::Now();
  EXPECT_FALSE(GetResultDate("results.json").Before(before));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::results
