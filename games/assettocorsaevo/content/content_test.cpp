/*
 * Tests the content lists against the shared fixture files and against small files written to a
 * temporary folder. The lists belong to the process and survive each test, so the fixture class
 * reloads them before every test. Several checks compare list pointers rather than contents, which
 * shows whether a list was replaced or left alone. The last test runs loads and readers side by
 * side.
 */
#include "games/assettocorsaevo/content/content.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/logging/testing.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo::content {
namespace {

namespace fs = std::filesystem;

using LogCapture = logging::Capture;

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvalo-content-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // An earlier test may have left its own cars behind, for example the empty list, so both kinds
    // are loaded afresh.
    ASSERT_TRUE(LoadCars(testdoubles::ContentFixtureDir()));
    ASSERT_TRUE(LoadTracks(testdoubles::ContentFixtureDir()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a load opens it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  std::string dir_;
};

TEST_F(ContentTest, FixturesLoadInFileOrder) {
  // The capture has to exist before the loads whose log lines are checked below; the ones in SetUp
  // ran too early for it.
  LogCapture log;
  ASSERT_TRUE(LoadCars(testdoubles::ContentFixtureDir()));
  ASSERT_TRUE(LoadTracks(testdoubles::ContentFixtureDir()));
  CarList cars = Cars();
  ASSERT_FALSE(cars->empty());
  EXPECT_EQ(cars->front().Name, "preset_s2000ap1_mech_1");
  // The expected counts come from the loaded lists, so fixtures can gain entries without a change
  // here, as long as the first car and first race weekend layout stay in front.
  EXPECT_TRUE(log.Has(fmt::format("Content system loaded {} cars", cars->size())));
  size_t tracks = PracticeTracks()->size() + RaceWeekendTracks()->size();
  EXPECT_TRUE(log.Has(fmt::format("Content system loaded {} track event configurations", tracks)));
  auto rw = TracksFor("GameModeType_RACE_WEEKEND");
  ASSERT_TRUE(rw);
  // Equal pointers prove that TracksFor hands out the current list itself and not a copy.
  EXPECT_EQ(rw->get(), RaceWeekendTracks().get());
  EXPECT_EQ((*rw)->front().Name(), "Brands Hatch (GP) - GP Race");
  EXPECT_EQ((*rw)->front().LayoutName(), "GP (GP Race)");
  EXPECT_EQ((*rw)->front().TrackLength, 1944);
  EXPECT_EQ(TracksFor("GameModeType_PRACTICE")->get(), PracticeTracks().get());
  EXPECT_TRUE(TracksFor("GameModeType_DRIFT").error().Is(ErrUnknownGameType));
}

TEST_F(ContentTest, EmptyCarListLoads) {
  LogCapture log;
  // The key is "Cars" with a capital because that field is declared without a JSON name, unlike
  // "events" for tracks.
  Write("cars.json", R"({"Cars": []})");
  ASSERT_TRUE(LoadCars(dir_));
  EXPECT_TRUE(Cars()->empty());
  EXPECT_TRUE(log.Has("Content system loaded 0 cars"));
}

// A file that cannot be read or decoded is an error naming it; every list stays.
TEST_F(ContentTest, BadFilesKeepTheLists) {
  // Holding these pointers keeps the old vectors alive, so a replacement could not be allocated at
  // the same address and pass the comparisons below.
  CarList cars = Cars();
  TrackList practice = PracticeTracks(), race_weekend = RaceWeekendTracks();
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool tracks;            // LoadTracks, else LoadCars
    const char* names;      // the file named in the error
  };
  // A valid events file, used as the healthy partner so that just one file is at fault in a track
  // case. When the race weekend file is missing, this one decodes well and still must not become
  // the practice list.
  const std::string good_events = R"({"events": [{"track": "A", "layout": "B", "event_name": "C", "track_length": 1}]})";
  for (const Case& c : std::vector<Case>{
           {"cars missing", {}, false, "cars.json"},
           {"cars malformed", {{"cars.json", R"({"Cars": [{"name": 1}]})"}}, false, "cars.json"},
           {"cars not JSON", {{"cars.json", "{\"Cars\": ["}}, false, "cars.json"},
           {"race weekend missing", {{"events_practice.json", good_events}}, true, "events_race_weekend.json"},
           {"practice malformed",
            {{"events_practice.json", R"({"events": [{"track_length": "long"}]})"},
             {"events_race_weekend.json", good_events}},
            true, "events_practice.json"},
       }) {
    // Each case starts from an empty folder; otherwise a file written by the previous case could
    // stand in for one that should be missing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);
    Status st = c.tracks ? LoadTracks(dir_) : LoadCars(dir_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find(dir_ + "/" + c.names), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_EQ(Cars().get(), cars.get()) << c.name;
    EXPECT_EQ(PracticeTracks().get(), practice.get()) << c.name;
    EXPECT_EQ(RaceWeekendTracks().get(), race_weekend.get()) << c.name;
  }
}

TEST_F(ContentTest, LookupsTakeTheFirstExactMatch) {
  auto rw = RaceWeekendTracks();
  auto found = GetTrackByKey(*rw, "GameModeType_RACE_WEEKEND",
                             R"({"track":"Brands Hatch","layout":"GP","game_type":"GameModeType_RACE_WEEKEND"})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->EventName, "GP Race");
  EXPECT_EQ(TrackKey(*found, "GameModeType_RACE_WEEKEND"),
            R"({"track":"Brands Hatch","layout":"GP","game_type":"GameModeType_RACE_WEEKEND"})");
  // Each key differs from the valid one in a single way: a space after a colon, the other game
  // type, or lower-case letters in the track.
  for (const char* key : {R"({"track": "Brands Hatch","layout":"GP","game_type":"GameModeType_RACE_WEEKEND"})",
                          R"({"track":"Brands Hatch","layout":"GP","game_type":"GameModeType_PRACTICE"})",
                          R"({"track":"brands hatch","layout":"GP","game_type":"GameModeType_RACE_WEEKEND"})"}) {
    EXPECT_TRUE(GetTrackByKey(*rw, "GameModeType_RACE_WEEKEND", key).error().Is(ErrTrackNotFound)) << key;
  }

  // The name "a" occurs twice, so the result shows that the earlier entry wins.
  std::vector<Car> cars = {{"a", "First"}, {"b", "Other"}, {"a", "Second"}};
  EXPECT_EQ(GetCarByName(cars, "a")->DisplayName, "First");
  EXPECT_TRUE(GetCarByName(cars, "A").error().Is(ErrCarNotFound));
  EXPECT_TRUE(GetCarByName(*Cars(), "preset_s2000ap1_mech_1"));
}

TEST_F(ContentTest, PropertyTextsAndNames) {
  struct Case {
    int value;
    const char *performance, *period, *powertrain;
  };
  // The enums have int as their fixed underlying type, so casting 7 or -1 is well defined and
  // reaches the text for unmatched values.
  for (const Case& c : std::vector<Case>{{0, "Road", "Modern", "ICE"},
                                         {1, "Race", "Vintage", "EV"},
                                         {2, "Track", "YT", "Hybrid"},
                                         {7, "Unknown", "Unknown", "Unknown"},
                                         {-1, "Unknown", "Unknown", "Unknown"}}) {
    EXPECT_EQ(String(static_cast<PerformanceProperty>(c.value)), c.performance);
    EXPECT_EQ(String(static_cast<PeriodProperty>(c.value)), c.period);
    EXPECT_EQ(String(static_cast<PowertrainProperty>(c.value)), c.powertrain);
  }
  // Also covers lenient decoding: the missing display_name and property_2 and the unknown "extra"
  // do not fail the load, and the unmatched 7 is accepted.
  Write("cars.json", R"({"Cars": [{"name": "x", "property_1": 7, "property_3": 2, "extra": true}]})");
  ASSERT_TRUE(LoadCars(dir_));
  EXPECT_EQ(String(Cars()->front().PropertyOne), "Unknown");
  EXPECT_EQ(String(Cars()->front().PropertyThree), "Hybrid");

  Namer n;
  EXPECT_EQ(n.TrackName("Monza", ""), "Monza");
  EXPECT_EQ(n.TrackName("Monza", "GP"), "Monza (GP)");
  EXPECT_EQ(n.CarName("preset_m2_mech_2"), "preset_m2_mech_2");
}

// Readers keep the list they took while loads replace it (run under the sanitizers).
TEST_F(ContentTest, ReloadWhileReadersWalk) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> walked{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        CarList cars = Cars();
        size_t n = 0;
        // The local pointer owns the list for the whole walk, even if a load replaces the current
        // one midway.
        for (const Car& c : *cars) n += c.Name.size();
        TrackList rw = RaceWeekendTracks();
        for (const Track& t : *rw) n += t.Track.size();
        // Only passes that saw some text count, so walking empty lists would not satisfy the final
        // check.
        walked += n > 0 ? 1 : 0;
      }
    });
  }
  // Loads go on until the readers have walked lists alongside them.
  for (int i = 0; i < 20 || (walked < 20 && i < 100000); ++i) {
    // At least 20 loads run, and more follow until the readers have counted 20 passes; the cap of
    // 100000 ends the loop if they never do.
    if (!LoadCars(testdoubles::ContentFixtureDir()) || !LoadTracks(testdoubles::ContentFixtureDir())) {
      ADD_FAILURE() << "load " << i;
      // Leaves the loop instead of the test, because the readers must still be stopped and joined:
      // destroying a joinable std::thread terminates the process.
      break;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(walked.load(), 20u);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::content
