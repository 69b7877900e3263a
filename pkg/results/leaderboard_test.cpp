/*
 * Runs leaderboard queries against a database file filled through ResultBuilder, and reads filters
 * out of hand-made requests. Page asks for one page and Lines reduces it to short strings, so that
 * expected boards read as lists. The query tests store sessions, then compare order, counts and
 * deltas, often both with and without show-all. The summary tests open a second handle on the same
 * file with the best-lap tables switched off and demand equal pages from both. Some tests also
 * change rows through Raw, closing the main handle first where the next open has to notice.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "libs/httpd/http.h"
#include "libs/record/json.h"
#include "pkg/results/database_fixture_test.h"
#include "pkg/results/leaderboard_queries.h"
#include "pkg/results/migrations/migrations.h"

namespace orvalo::results {
namespace {

// Noon by default, so At(6) falls a full day after At(5) and can serve as a filter bound between
// the sessions of days 5 and 7.
Time At(int day, int hour = 12) { return Time::Date(2026, 3, day, hour, 0, 0, 0, Location::UTC()); }

LeaderboardFilters Any() { return LeaderboardFilters(); }

// Opens an empty database before each test; derived fixtures call this SetUp first and then add
// their sessions.
class LeaderboardQuery : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Open();
  }
  // Asks db_ unless another handle is given. A failed query is recorded as a test failure and
  // turned into an empty page, so the caller's comparisons still run without touching a missing
  // value.
  SearchResult<LeaderboardLine, Leaderboard> Page(const LeaderboardFilters& f, int size = 50, int offset = 0,
                                                  Database* db = nullptr) {
    auto page = (db ? db : db_.get())->Leaderboard(ctx_, f, size, offset);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? *page : SearchResult<LeaderboardLine, Leaderboard>{};
  }
  // "name:lap time in ms:lap count" per line.
  static std::vector<std::string> Lines(const Leaderboard& lb) {
    std::vector<std::string> out;
    // Count is in nanoseconds, so dividing by 1000000 gives milliseconds: a lap of 100 s prints as
    // 100000.
    for (const auto& l : lb) out.push_back(fmt::format("{}:{}:{}", l.Name, l.LapTime.Count() / 1000000, l.NumLaps));
    return out;
  }
};

// The later session is stored first, so row ids run against the dates. Only ordering by result
// date after lap time can put Earlier on top.
TEST_F(LeaderboardQuery, EqualTimesListTheEarlierSessionFirst) {
  for (auto [day, guid, name] : {std::tuple{6, "g2", "Later"}, {5, "g1", "Earlier"}}) {
    ResultBuilder b;
    b.Date(At(day)).Car(guid, name).Lap(Duration::Seconds(100), {});
    Stored(b);
  }
  // The two modes go through different SQL: one line per group with its lap count, or one line per
  // lap with the count fixed at 0.
  for (bool all : {false, true}) {
    LeaderboardFilters f;
    f.ShowAllLapTimes = all;
    EXPECT_EQ(Lines(Page(f).Results),
              (std::vector<std::string>{fmt::format("Earlier:100000:{}", all ? 0 : 1),
                                        fmt::format("Later:100000:{}", all ? 0 : 1)}));
  }
}

TEST_F(LeaderboardQuery, OneLinePerDriverCarAndTrackUnlessAllLapsAreShown) {
  ResultBuilder b;
  // Five laps of three sectors each, which come out as 90000 to 90004 ms.
  b.Car("g1", "Alice").Laps(5, 3);
  SessionResult r = Stored(b);
  auto best = Page(Any());
  ASSERT_EQ(best.Results.size(), 1u);
  const LeaderboardLine& l = best.Results[0];
  EXPECT_EQ(Lines(best.Results), std::vector<std::string>{"Alice:90000:5"});
  // The lap id must be that of the 90000 ms lap, not of some other lap in the group, because the
  // sectors are looked up by it.
  EXPECT_EQ(l.SessionLapID, (*(*r.Places)[0].Laps)[0].IDx);
  EXPECT_EQ(l.SessionResultID, r.IDx);
  EXPECT_EQ(l.GUID, "g1");
  EXPECT_EQ(l.CarModelID, "car_gt3");
  EXPECT_EQ(l.CarModel, "Model car_gt3");
  EXPECT_EQ(l.TrackID, "monza");
  EXPECT_EQ(l.TrackLayoutID, "gp");
  EXPECT_EQ(l.URLKey(), "2026-03-05_14-07-09_RACE");
  // DriverID is the id in the drivers table. The driver filter, by contrast, takes an id from
  // results_place_driver.
  EXPECT_EQ(l.DriverID, std::stoll(Rows("SELECT id FROM drivers WHERE guid = 'g1'")));
  ASSERT_EQ(Items(l.Sectors).size(), 3u);
  EXPECT_EQ((*l.Sectors)[0].LapID, l.SessionLapID);
  EXPECT_EQ(best.Total, 1);
  EXPECT_EQ(best.Results.NumSectors(), 3u);

  // With show-all the same five laps are no longer grouped, so each becomes a line and none
  // carries a lap count.
  LeaderboardFilters all;
  all.ShowAllLapTimes = true;
  EXPECT_EQ(Lines(Page(all).Results), (std::vector<std::string>{"Alice:90000:0", "Alice:90001:0", "Alice:90002:0",
                                                                 "Alice:90003:0", "Alice:90004:0"}));
}

// In each case Alice has one lap that should not count, and Bob an ordinary one of 95 s. One line
// means that Alice was left out; hers would otherwise come first as the faster, so a missing
// condition shows at once.
TEST_F(LeaderboardQuery, LapsLeftOut) {
  struct Case {
    const char* name;
    std::function<void(ResultBuilder&)> make;
    bool with_invalid;  // listed once invalid laps are asked for
  };
  const Case cases[] = {
      {"invalid", [](ResultBuilder& b) { b.Lap(Duration::Seconds(80), {}, "", false); }, true},
      {"with a cut",
       [](ResultBuilder& b) {
         b.Lap(Duration::Seconds(80), {});
         // The cut and the flags below are set on the builder's latest lap, car or driver, so the
         // lap has to be added before they are changed.
         b.LastCar().Laps->back().NumCuts = 1;
       },
       true},
      {"disqualified",
       [](ResultBuilder& b) {
         b.Lap(Duration::Seconds(80), {});
         b.LastCar().Disqualified = true;
       },
       false},
      {"an AI driver",
       [](ResultBuilder& b) {
         b.Lap(Duration::Seconds(80), {});
         b.LastCar().Drivers->front().IsPlayer = false;
       },
       false},
      {"a time of 0", [](ResultBuilder& b) { b.Lap(Duration(0), {}); }, false},
  };
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions of earlier cases stay in the file, but without laps they yield no lines. The
    // summary has to be emptied too, or the default query would go on listing laps that are gone.
    ASSERT_TRUE(Raw()->Exec(ctx_, "DELETE FROM session_lap; DELETE FROM leaderboard_best_laps"));
    ResultBuilder b;
    b.Date(At(day++)).Car("g1", "Alice");
    c.make(b);
    b.Car("g2", "Bob").Lap(Duration::Seconds(95), {});
    Stored(b);
    for (bool all : {false, true}) {
      LeaderboardFilters f;
      f.ShowAllLapTimes = all;
      EXPECT_EQ(Page(f).Results.size(), 1u) << all;
      // This lifts only the conditions on validity and cuts. Disqualified places, AI drivers and
      // times of 0 stay out whatever the filters say.
      f.ShowInvalidLapTimes = true;
      EXPECT_EQ(Page(f).Results.size(), c.with_invalid ? 2u : 1u) << all;
    }
  }
}

// Five drivers at 90 to 94 s, read two lines at a time, so that the best lap is not on the second
// page.
TEST_F(LeaderboardQuery, PagesMeasureDeltasFromTheWholeBoard) {
  ResultBuilder b;
  for (int i = 0; i < 5; i++) b.Car(fmt::format("g{}", i), fmt::format("D{}", i)).Lap(Duration::Seconds(90 + i), {});
  Stored(b);
  for (bool all : {false, true}) {
    LeaderboardFilters f;
    f.ShowAllLapTimes = all;
    auto first = Page(f, 2, 0);
    ASSERT_EQ(first.Results.size(), 2u);
    EXPECT_EQ(first.Results[0].DeltaToBest(), Duration(0));
    auto second = Page(f, 2, 2);
    EXPECT_EQ(Lines(second.Results), (std::vector<std::string>{fmt::format("D2:92000:{}", all ? 0 : 1),
                                                                fmt::format("D3:93000:{}", all ? 0 : 1)}));
    // D2's 92 s is measured against the board's best of 90 s. Measured against its own page, the
    // first line would show 0.
    EXPECT_EQ(second.Results[0].DeltaToBest(), Duration::Seconds(2));
    EXPECT_EQ(second.Total, 5);
    // Five lines at two a page round up to three pages.
    EXPECT_EQ(second.NumPages, 3);
    // Total travels as a column of the returned lines. A page beyond the end has no line to carry
    // it, so Total and NumPages are 0 although the board has five lines; Offset still echoes the
    // request.
    auto past = Page(f, 2, 10);
    EXPECT_TRUE(past.Results.empty());
    EXPECT_EQ(past.Total, 0);
    EXPECT_EQ(past.NumPages, 0);
    EXPECT_EQ(past.Offset, 10);
  }
}

// Two sessions that differ in everything a filter looks at.
class LeaderboardFilterSets : public LeaderboardQuery {
 protected:
  // Alice drives in both sessions but in another car and class on another track, so she makes two
  // groups. The four lap times of 91 to 94 s all differ, which fixes the order of lines in each
  // test built on this data.
  void SetUp() override {
    LeaderboardQuery::SetUp();
    ResultBuilder a;
    a.Date(At(5)).Server(0).Type(SessionType::kPractice).Track("monza", "gp").Preset("p1").Championship("c1");
    a.Car("g1", "Alice", "car_a").Class("GT3").Lap(Duration::Seconds(91), {});
    a.LastCar().CupCategory = CupCategory::kPro;
    a.Car("g2", "Bob", "car_b").Class("GT4").Lap(Duration::Seconds(92), {});
    Stored(a);
    ResultBuilder b;
    // No championship is set and the layout is empty, so this session also covers lines that lack
    // those values.
    b.Date(At(7)).Server(1).Type(SessionType::kRace).Track("spa", "").Preset("p2");
    b.Car("g1", "Alice", "car_b").Class("GT4").Lap(Duration::Seconds(93), {});
    b.Car("g3", "Cleo", "car_a").Class("GT3").Lap(Duration::Seconds(94), {});
    b.LastCar().CupCategory = CupCategory::kAm;
    SessionResult r = Stored(b);
    // Ids are read from the stored result. Cleo is the second car added, hence place 1.
    cleo_row_ = (*(*r.Places)[1].Drivers)[0].IDx;
  }
  // Cleo's row id in results_place_driver, the kind of id the driver filter expects.
  int64_t cleo_row_ = 0;
};

TEST_F(LeaderboardFilterSets, EachFilterNarrowsTheLines) {
  struct Case {
    const char* name;
    std::function<void(LeaderboardFilters&)> set;
    std::vector<std::string> want;
  };
  // Set filters are joined by AND, so spa with layout gp finds nothing although each exists. Empty
  // car ids are ignored, and a list of nothing else filters nothing. Car ids travel as a JSON
  // array, so one holding a quote and a bracket must be escaped and then match no car. The end
  // bound includes the session's own second. Server 0 and practice, whose value is 0, are real
  // choices, since -1 is what stands for unset.
  const Case cases[] = {
      {"none", [](auto&) {}, {"Alice:91000:1", "Bob:92000:1", "Alice:93000:1", "Cleo:94000:1"}},
      {"track", [](auto& f) { f.TrackID = "spa"; }, {"Alice:93000:1", "Cleo:94000:1"}},
      {"track and layout",
       [](auto& f) {
         f.TrackID = "monza";
         f.TrackLayoutID = "gp";
       },
       {"Alice:91000:1", "Bob:92000:1"}},
      {"layout of another track",
       [](auto& f) {
         f.TrackID = "spa";
         f.TrackLayoutID = "gp";
       },
       {}},
      {"class", [](auto& f) { f.Class = "GT4"; }, {"Bob:92000:1", "Alice:93000:1"}},
      {"cars", [](auto& f) { f.Cars = std::vector<std::string>{"", "car_a"}; }, {"Alice:91000:1", "Cleo:94000:1"}},
      {"only empty cars", [](auto& f) { f.Cars = std::vector<std::string>{""}; },
       {"Alice:91000:1", "Bob:92000:1", "Alice:93000:1", "Cleo:94000:1"}},
      {"a car that needs quoting", [](auto& f) { f.Cars = std::vector<std::string>{"car_a\"]"}; }, {}},
      {"start", [](auto& f) { f.StartTime = At(6); }, {"Alice:93000:1", "Cleo:94000:1"}},
      {"end on the session's second", [](auto& f) { f.EndTime = At(5); }, {"Alice:91000:1", "Bob:92000:1"}},
      {"server 0", [](auto& f) { f.ServerID = 0; }, {"Alice:91000:1", "Bob:92000:1"}},
      {"practice", [](auto& f) { f.SessionType = SessionType::kPractice; }, {"Alice:91000:1", "Bob:92000:1"}},
      {"cup category", [](auto& f) { f.CupCategory = CupCategory::kAm; }, {"Cleo:94000:1"}},
      {"preset", [](auto& f) { f.PresetID = "p2"; }, {"Alice:93000:1", "Cleo:94000:1"}},
      {"championship", [](auto& f) { f.ChampionshipID = "c1"; }, {"Alice:91000:1", "Bob:92000:1"}},
      {"championship no session has", [](auto& f) { f.ChampionshipID = "' OR 1=1 --"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filter for each case keeps one case's settings from leaking into the next.
    LeaderboardFilters f;
    c.set(f);
    EXPECT_EQ(Lines(Page(f).Results), c.want);
  }
}

// A row id stands for its driver: the query looks up the GUID of that row and matches every lap
// with the same GUID.
TEST_F(LeaderboardFilterSets, TheDriverFilterTakesAnyRowOfTheGUID) {
  LeaderboardFilters f;
  f.DriverID = cleo_row_;
  EXPECT_EQ(Lines(Page(f).Results), std::vector<std::string>{"Cleo:94000:1"});
  // Alice's lowest row belongs to the first session, yet her lap from the second one has to be
  // listed as well.
  f.DriverID = std::stoll(Rows("SELECT min(id) FROM results_place_driver WHERE guid = 'g1'"));
  EXPECT_EQ(Lines(Page(f).Results), (std::vector<std::string>{"Alice:91000:1", "Alice:93000:1"}));
  f.ShowAllLapTimes = true;
  EXPECT_EQ(Lines(Page(f).Results), (std::vector<std::string>{"Alice:91000:0", "Alice:93000:0"}));
  // No row has this id, so the lookup yields NULL. A comparison with NULL is not true, and no lap
  // passes.
  f.DriverID = 999999;
  EXPECT_TRUE(Page(f).Results.empty());
}

TEST_F(LeaderboardFilterSets, FilterChoices) {
  // Another GUID's AI row and a nameless player row add no driver.
  ResultBuilder b;
  // This adds car_c to the car choices but repeats a known track. Its empty class must not appear
  // among the classes.
  b.Date(At(9)).Track("monza", "gp").Car("g9", "Bot", "car_c").Class("");
  b.LastCar().Drivers->front().IsPlayer = false;
  // Cars are ordered by display name and not by id; this name puts car_c ahead of car_a and car_b.
  b.LastCar().CarModel = "A first by name";
  b.Car("g8", "", "car_a");
  Stored(b);
  // A preset without a championship id belongs under "Presets", and one with a named championship
  // under that name. The one whose championship has no name is dropped, which leaves two groups.
  std::vector<PresetChoice> presets = {
      {Uuid::NewV4(), "Newest", Uuid(), ""},
      {Uuid::NewV4(), "Round 1", Uuid::NewV4(), "Cup"},
      {Uuid::NewV4(), "Nameless championship", Uuid::NewV4(), ""},
      {Uuid::NewV4(), "Older", Uuid(), ""},
  };
  auto got = db_->LeaderboardFilters(ctx_, [&]() -> Expected<std::vector<PresetChoice>> { return presets; });
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> tracks;
  for (const auto& t : got->Tracks) tracks.push_back(t.Track + "," + t.Layout);
  EXPECT_EQ(tracks, (std::vector<std::string>{"monza,gp", "spa,"}));
  EXPECT_EQ(got->Cars, (std::vector<std::string>{"car_c", "car_a", "car_b"}));
  std::vector<std::string> drivers;
  for (const auto& d : got->Drivers) drivers.push_back(d.Name);
  // Alice has a row in each session but is offered once.
  EXPECT_EQ(drivers, (std::vector<std::string>{"Alice", "Bob", "Cleo"}));
  // The choice carries a results_place_driver id, so it can be passed straight back as the driver
  // filter. Cleo has a single row, which makes her id predictable.
  EXPECT_EQ(got->Drivers[2].ID, cleo_row_);
  EXPECT_EQ(got->Classes, (std::vector<std::string>{"GT3", "GT4"}));
  EXPECT_EQ(got->CupCategories, (std::vector<CupCategory>{CupCategory::kNone, CupCategory::kPro, CupCategory::kAm}));
  ASSERT_EQ(got->Presets.size(), 2u);
  ASSERT_EQ(got->Presets["Presets"].size(), 2u);
  EXPECT_EQ(got->Presets["Presets"][0].Name, "Newest");
  // Within a group the presets keep the order in which the callback returned them.
  EXPECT_EQ(got->Presets["Presets"][1].Name, "Older");
  ASSERT_EQ(got->Presets["Cup"].size(), 1u);

  // An error from the preset callback must fail the whole call with its message kept, not just
  // leave the presets empty.
  auto failed = db_->LeaderboardFilters(
      ctx_, []() -> Expected<std::vector<PresetChoice>> { return Unexpected(Error::New("store down")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store down");
}

// ---- Reading filters from a request ----

LeaderboardFilters Read(const std::string& query, const std::string& method = "GET", const std::string& body = "") {
  // The query is handed over still encoded, as it stands in a URL, so the decoding of escapes such
  // as %2C is tested too.
  httpd::Request r;
  r.method = method;
  r.raw_query = query;
  r.body = body;
  auto f = NewLeaderboardFilters(r);
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : LeaderboardFilters();
}

TEST(LeaderboardRequest, ReadsEachParameter) {
  struct Case {
    const char* query;
    std::function<void(const LeaderboardFilters&)> check;
  };
  // Missing, empty and unreadable values are kept apart here, because 0 is a real server, session
  // type and cup category, while -1 means no filter.
  const Case cases[] = {
      {"", [](const auto& f) {
         // None of the keys is present, so the numbers are -1. For the cup category that is the
         // same value as kNone.
         EXPECT_EQ(f.ServerID, -1);
         EXPECT_EQ(static_cast<int>(f.SessionType), -1);
         EXPECT_EQ(f.DriverID, -1);
         EXPECT_EQ(f.CupCategory, CupCategory::kNone);
         EXPECT_FALSE(f.Cars.has_value());
         EXPECT_TRUE(f.ID.IsNil());
       }},
      {"server=&session=&cup-category=", [](const auto& f) {
         // The keys are present with empty text, which reads as the number 0 and so selects server
         // 0, practice and Pro.
         EXPECT_EQ(f.ServerID, 0);
         EXPECT_EQ(f.SessionType, SessionType::kPractice);
         EXPECT_EQ(f.CupCategory, CupCategory::kPro);
       }},
      {"server=on&session=x&driver=", [](const auto& f) {
         // "on" reads as 1 and unreadable text as 0. The empty driver stays at -1, because it is
         // tested for emptiness before it is read as a number.
         EXPECT_EQ(f.ServerID, 1);
         EXPECT_EQ(static_cast<int>(f.SessionType), 0);
         EXPECT_EQ(f.DriverID, -1);
       }},
      {"server=3&server=5&driver=17", [](const auto& f) {
         EXPECT_EQ(f.ServerID, 3);
         EXPECT_EQ(f.DriverID, 17);
       }},
      {"track=monza%2C", [](const auto& f) {
         // The escape is decoded to a comma before the split, so the value has two parts, of which
         // the layout is empty.
         EXPECT_EQ(f.TrackID, "monza");
         EXPECT_EQ(f.TrackLayoutID, "");
       }},
      {"track=spa,gp", [](const auto& f) {
         EXPECT_EQ(f.TrackID, "spa");
         EXPECT_EQ(f.TrackLayoutID, "gp");
       }},
      {"track=a,b,c", [](const auto& f) {
         // A third part makes the value ambiguous, and both fields are left empty rather than
         // filled from the first two parts.
         EXPECT_EQ(f.TrackID, "");
         EXPECT_EQ(f.TrackLayoutID, "");
       }},
      {"cars=&cars=car_a", [](const auto& f) {
         // Cars keeps the empty entry as sent; SelectedCars leaves it out.
         EXPECT_EQ(f.Cars, (std::vector<std::string>{"", "car_a"}));
         EXPECT_EQ(f.SelectedCars(), std::vector<std::string>{"car_a"});
         EXPECT_TRUE(f.CarSelected("car_a"));
       }},
      {"show-all-lap-times=on&show-invalid-lap-times=true", [](const auto& f) {
         // Only the exact text "1" switches these on, unlike the numeric fields, where "on" counts
         // as 1.
         EXPECT_FALSE(f.ShowAllLapTimes);
         EXPECT_FALSE(f.ShowInvalidLapTimes);
       }},
      {"show-all-lap-times=1&show-invalid-lap-times=1", [](const auto& f) {
         EXPECT_TRUE(f.ShowAllLapTimes);
         EXPECT_TRUE(f.ShowInvalidLapTimes);
       }},
      {"start=2026-03-05T14:07&end=2026-03-05", [](const auto& f) {
         EXPECT_EQ(f.StartTime, Time::Date(2026, 3, 5, 14, 7, 0, 0, Location::UTC()));
         // A date without a time is 10 characters where 16 are required, so the end stays unset
         // while the start is still used.
         EXPECT_TRUE(f.EndTime.IsZero());
       }},
      {"start=2026-02-30T10:00&end=2026-03-05T24:00", [](const auto& f) {
         // Both have the right shape but name no real moment: February 2026 ends on the 28th, and
         // hours stop at 23.
         EXPECT_TRUE(f.StartTime.IsZero());
         EXPECT_TRUE(f.EndTime.IsZero());
       }},
      {"leaderboard-filter-id=not-a-uuid", [](const auto& f) { EXPECT_TRUE(f.ID.IsNil()); }},
      {"leaderboard-filter-id=0b8f3bd6-4c8e-4c43-9d4e-2c0f1d7a3e11&leaderboard-name=Mine&class=GT3"
       "&preset-id=p&championship-id=c&leaderboard-description=%3Cb%3Ehi%3C%2Fb%3E",
       [](const auto& f) {
         EXPECT_EQ(f.ID.String(), "0b8f3bd6-4c8e-4c43-9d4e-2c0f1d7a3e11");
         EXPECT_TRUE(f.IsPreset());
         EXPECT_EQ(f.Name, "Mine");
         EXPECT_EQ(f.Class, "GT3");
         EXPECT_EQ(f.PresetID, "p");
         EXPECT_EQ(f.ChampionshipID, "c");
         // The text is decoded and otherwise left as it was sent, markup included.
         EXPECT_EQ(f.Description, "<b>hi</b>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    c.check(Read(c.query));
  }
}

// Class is in both places and the body's B must win; server is only in the query and still has to
// be found.
TEST(LeaderboardRequest, APostReadsItsBodyBeforeTheQuery) {
  LeaderboardFilters f = Read("server=2&class=Q", "POST", "class=B&leaderboard-name=Saved");
  EXPECT_EQ(f.Class, "B");
  EXPECT_EQ(f.Name, "Saved");
  EXPECT_EQ(f.ServerID, 2);
  // A GET ignores the body.
  EXPECT_EQ(Read("", "GET", "class=B").Class, "");
}

// ---- The best-lap summary against the full query ----

class LeaderboardSummary : public LeaderboardQuery {
 protected:
  // A session of a generated file: tracks, layouts, cars and drivers repeat, a
  // few laps are invalid, cut, disqualified or by AI; a car runs in either
  // class or none from one session to the next; every lap time is unique so
  // that the order of lines is fixed.
  ResultBuilder Generated(int i) {
    static const char* kTracks[][2] = {{"monza", "gp"}, {"monza", "junior"}, {"spa", ""}, {"imola", "gp"}};
    // Each session number has its own fixed seed, so a failure repeats from run to run. The
    // product wraps in 32 bits, and session 0 gets seed 1.
    std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + 1);
    ResultBuilder b;
    // Track and layout come from separate draws, so pairs outside the table, such as spa with gp,
    // turn up as well.
    auto [track, layout] = std::pair{kTracks[rng() % 4][0], kTracks[rng() % 4][1]};
    // The sessions lie 37 minutes apart, so no two share a date, and 300 of them span less than
    // eight days.
    b.Date(At(1).Add(Duration::Minutes(37) * i)).Server(i % 3).Type(static_cast<SessionType>(i % 3));
    b.Track(track, layout);
    for (int p = 0; p < 4; p++) {
      int g = static_cast<int>(rng() % 12);
      // A GUID already in this session is skipped, so a session can end up with fewer than four
      // cars. With only 12 GUIDs in use, drivers return often across sessions, which gives the
      // summary groups to merge.
      if (Items(b.Result().Places).end() != std::find_if(b.Result().Places->begin(), b.Result().Places->end(),
                                                          [&](const Place& pl) { return pl.DriverGUID == fmt::format("g{}", g); })) {
        continue;
      }
      b.Car(fmt::format("g{}", g), fmt::format("Driver {}", g), fmt::format("car_{}", rng() % 3));
      // The class shifts with the session number: car slot 0 has none in session 0, GT3 in session
      // 1 and GT4 in session 2.
      b.Class(std::array{"", "GT3", "GT4"}[(i + p) % 3]);
      if (rng() % 17 == 0) b.LastCar().Disqualified = true;
      if (rng() % 19 == 0) b.LastCar().Drivers->front().IsPlayer = false;
      for (int l = 0; l < 4; l++) {
        lap_++;
        // 7919 and 100003 share no factor, so the remainder does not repeat within 100003 laps.
        // Lap 1 takes 87.919 s; lap 13 gives 102947, which wraps to 2944 and makes 82.944 s.
        Duration t = Duration::Seconds(80) + Duration::Milliseconds((lap_ * 7919) % 100003);
        // The second sector is what the first leaves over, so the two add up to the lap time
        // exactly.
        b.Lap(t, {Duration(t.Count() / 2), Duration(t.Count() - t.Count() / 2)}, "", rng() % 9 != 0);
        if (rng() % 11 == 0) b.LastCar().Laps->back().NumCuts = 1;
      }
    }
    return b;
  }

  // Asks both handles for the same pages and requires equal totals and lines. Each set holds only
  // filters that the summary can answer; another filter would send both handles to the full query
  // and prove nothing.
  void ExpectSameAsFullQuery(Database& summary, Database& full) {
    std::vector<std::function<void(LeaderboardFilters&)>> sets = {
        [](auto&) {},
        [](auto& f) { f.TrackID = "monza"; },
        [](auto& f) {
          f.TrackID = "monza";
          f.TrackLayoutID = "junior";
        },
        [](auto& f) { f.Cars = std::vector<std::string>{"car_1", "", "car_2"}; },
        [this](auto& f) { f.DriverID = DriverRow("g3"); },
        [this](auto& f) {
          f.TrackID = "spa";
          f.Cars = std::vector<std::string>{"car_0"};
          f.DriverID = DriverRow("g5");
        },
        [](auto& f) { f.Class = "GT3"; },
        [](auto& f) {
          f.Class = "GT4";
          f.TrackID = "monza";
          f.TrackLayoutID = "gp";
        },
        [this](auto& f) {
          f.Class = "GT3";
          f.Cars = std::vector<std::string>{"car_2"};
          f.DriverID = DriverRow("g1");
        },
        [](auto& f) { f.Class = "nobody's"; },
    };
    for (size_t i = 0; i < sets.size(); i++) {
      LeaderboardFilters f;
      sets[i](f);
      // Pages 0 and 2 of five lines start at offsets 0 and 10, so ordering is also checked away
      // from the top.
      for (int page : {0, 2}) {
        SCOPED_TRACE(fmt::format("filter set {}, page {}", i, page));
        auto a = Page(f, 5, page * 5, &summary);
        auto b = Page(f, 5, page * 5, &full);
        EXPECT_EQ(a.Total, b.Total);
        // Two empty pages would be equal as well. Without filters both pages must be full, so the
        // data has to give at least 15 lines.
        if (i == 0) {
          EXPECT_EQ(a.Results.size(), 5u);
        }
        // This stops the test on a difference in size, since the loop below uses one index for
        // both pages.
        ASSERT_EQ(a.Results.size(), b.Results.size());
        for (size_t l = 0; l < a.Results.size(); l++) {
          // Comparing the encoded lines covers every encoded field at once, so a wrong lap id or
          // session shows even where the time agrees.
          EXPECT_EQ(record::Encode(a.Results[l]).value(), record::Encode(b.Results[l]).value());
        }
      }
    }
  }
  // Rows returns the text NULL when the driver has no row. The id 999999 then stands for an
  // unknown driver, which both handles must answer with an empty page.
  int64_t DriverRow(const std::string& guid) {
    std::string id = Rows("SELECT max(id) FROM results_place_driver WHERE guid = '" + guid + "'");
    return id == "NULL" ? 999999 : std::stoll(id);
  }
  // A second handle on the same file with best_laps off, so its answers come from the laps
  // themselves and serve as the reference.
  std::shared_ptr<Database> OpenFull() {
    DatabaseOptions o;
    o.best_laps = false;
    auto db = OpenAt(Path(), o);
    EXPECT_TRUE(db) << db.error().Message();
    return *db;
  }

  // Runs on across sessions; starting again for each one would repeat the lap times and leave ties
  // in the order.
  int64_t lap_ = 0;
};

TEST_F(LeaderboardSummary, StoresAndDeletesKeepItEqualToTheFullQuery) {
  std::mt19937 rng(11);
  std::vector<SessionResult> stored;
  for (int i = 0; i < 300; i++) {
    ResultBuilder b = Generated(i);
    stored.push_back(Stored(b));
    // After every fifth store one random session is deleted: 60 deletes over 300 stores, which
    // leaves 240. A delete can take a group's best lap or its last one, so the group has to be
    // recounted or dropped.
    if (i % 5 == 4) {
      size_t at = rng() % stored.size();
      const SessionResult& r = stored[at];
      // r refers into the vector, so it has to be used before the erase below moves the elements.
      ASSERT_TRUE(db_->DeleteSessionResultByDateAndSessionType(ctx_, r.Date, r.Type, r.ServerID));
      stored.erase(stored.begin() + static_cast<long>(at));
    }
  }
  auto full = OpenFull();
  ExpectSameAsFullQuery(*db_, *full);
  // The source row must hold the present lap count and highest lap id. These are the two values
  // that kBestLapsSourceMatches compares.
  EXPECT_EQ(Rows("SELECT num_laps, max_lap_id FROM leaderboard_best_laps_source"),
            Rows("SELECT count(*), max(id) FROM session_lap"));
}

TEST_F(LeaderboardSummary, AStoreMergesWhatTheRebuildCounts) {
  // Laps by a second driver (an AI's left out, a player's counted), a driver in
  // two cars of one model and two classes, equal times, a lap nobody of the car
  // drove, and a later session beating one group.
  ResultBuilder b;
  b.Date(At(1)).Track("monza", "gp");
  b.Car("g1", "Alice", "car_a").Class("GT3").Lap(Duration::Seconds(90), {});
  b.Driver("ai", "Bot", false).Lap(Duration::Seconds(85), {}, "ai");
  // Two equal laps in one session tie on time and date, so the lower lap id decides which is the
  // best.
  b.Car("g1", "Alice", "car_a").Class("GT4").Lap(Duration::Seconds(88), {}).Lap(Duration::Seconds(88), {});
  b.Car("g2", "Bob", "car_b").Lap(Duration::Seconds(91), {}).Lap(Duration::Seconds(80), {}, "nobody");
  b.Driver("g3", "Carol").Lap(Duration::Seconds(89), {}, "g3");
  Stored(b);
  ResultBuilder later;
  // 87 s beats the stored 88 s, so the best lap moves. The group's count goes from 3 to 4, as only
  // Alice's own laps count.
  later.Date(At(2)).Track("monza", "gp").Car("g1", "Alice", "car_a").Class("GT3").Lap(Duration::Seconds(87), {});
  // 95 s is slower than Carol's 89 s: the count rises to 2 and the best lap stays.
  later.Car("g3", "Carol", "car_b").Lap(Duration::Seconds(95), {});
  Stored(later);

  // Captures both summary tables as ordered text, so the state before and after the rebuild can be
  // compared in one step.
  auto summary = [&] {
    return Rows("SELECT guid, car_model_id, track_id, track_layout_id, best_lap_id, best_time, best_date, num_laps"
                " FROM leaderboard_best_laps ORDER BY 1, 2") +
           " / " +
           Rows("SELECT class, guid, car_model_id, best_lap_id, best_time, best_date, num_laps"
                " FROM leaderboard_class_best_laps ORDER BY 1, 2, 3");
  };
  std::string stored = summary();
  // The rebuild counts from the laps alone, while the stored rows grew session by session. Equal
  // text shows that the two ways agree on counts, ties and laps left out.
  ASSERT_TRUE(Raw()->Exec(ctx_, migrations::kRebuildBestLaps));
  ASSERT_TRUE(Raw()->Exec(ctx_, migrations::kRebuildClassBestLaps));
  EXPECT_EQ(stored, summary());
  // One group each for g1 in car_a and for g2 and g3 in car_b. The bot and the lap driven by
  // nobody add none.
  EXPECT_EQ(Rows("SELECT count(*) FROM leaderboard_best_laps"), "3");
}

TEST_F(LeaderboardSummary, AFileWithoutItIsFilledAtOpenAndAChangedOneRebuilt) {
  for (int i = 0; i < 40; i++) {
    ResultBuilder b = Generated(i);
    Stored(b);
  }
  db_.reset();
  // As an older release leaves the file: no summary, no step recorded.
  const auto& steps = migrations::Steps();
  // Steps are undone from the newest back, as later ones may build on earlier ones. Each loses its
  // version row too, or the next open would take it as already applied.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (step->version < migrations::kBestLapsVersion) continue;
    ASSERT_TRUE(Raw()->Exec(ctx_, step->down));
    ASSERT_TRUE(Raw()->Exec(ctx_, fmt::format("DELETE FROM schema_versions WHERE version_id = {}", step->version)));
  }
  Open();
  // The summary has to be filled from laps that were there before it, not just created empty.
  EXPECT_GT(Count("leaderboard_best_laps"), 0);
  auto full = OpenFull();
  ExpectSameAsFullQuery(*db_, *full);

  // Another program deletes one lap and stores another behind its back.
  db_.reset();
  full.reset();
  // One lap goes and one comes, so the lap count is unchanged and the highest lap id has to reveal
  // the change. The lap removed is a group's best, which leaves the old summary pointing at a
  // missing row.
  ASSERT_TRUE(Raw()->Exec(ctx_,
                          "DELETE FROM session_lap WHERE id = (SELECT best_lap_id FROM leaderboard_best_laps"
                          " ORDER BY best_time LIMIT 1);"
                          "INSERT INTO session_lap (session_result_id, results_place_driver_id, lap_time, is_valid,"
                          " num_cuts, race_position_on_lap) SELECT session_result_id, id, 1000, 1, 0, 1"
                          " FROM results_place_driver WHERE is_player = 1 ORDER BY id LIMIT 1"));
  Open();
  full = OpenFull();
  ExpectSameAsFullQuery(*db_, *full);
  // The inserted time is 1000 ns, far below the 80 s floor of the generated laps, so it must lead
  // the board once the summary is rebuilt.
  EXPECT_EQ(Page(Any()).Results.at(0).LapTime, Duration(1000));
}

TEST_F(LeaderboardQuery, ThePlannersStatisticsFollowTheLaps) {
  // Rows the planner counted (an estimate past analysis_limit) for the laps by
  // session; 0 when never counted.
  auto counted = [&] {
    // The stat text begins with the row count, and the cast keeps just that leading number.
    return Rows("SELECT coalesce(max(CAST(stat AS INTEGER)), 0) FROM sqlite_stat1"
                " WHERE idx = 'session_lap_session_result_id_index'");
  };
  EXPECT_EQ(counted(), "0");
  for (int i = 0; i < 4; i++) {
    ResultBuilder b;
    b.Date(At(i + 1));
    // Each session adds 20 cars of 15 laps, 300 in all. The totals run 300, 600, 900 and 1200, so
    // the limit is first passed at i = 3.
    for (int c = 0; c < 20; c++) b.Car(fmt::format("g{}", c), "D").Laps(15, 0);
    Stored(b);
    // Counted again once the laps pass 1,000 and each time they double.
    EXPECT_EQ(counted() != "0", i == 3) << i;
  }
  // Every open counts afresh.
  ASSERT_TRUE(Raw()->Exec(ctx_, "DELETE FROM sqlite_stat1"));
  db_.reset();
  Open();
  EXPECT_NE(counted(), "0");
}

TEST_F(LeaderboardQuery, TheSummaryServesOnlyTheFiltersItHolds) {
  ResultBuilder b;
  // The session has a value for each filter tried below, so its one lap is found whichever query
  // answers and only the count can differ.
  b.Date(At(5)).Server(0).Type(SessionType::kRace).Preset("p").Championship("c");
  b.Car("g1", "Alice").Class("GT3").Lap(Duration::Seconds(90), {});
  b.LastCar().CupCategory = CupCategory::kPro;
  SessionResult r = Stored(b);
  // A count no lap gives shows which query answered.
  ASSERT_TRUE(Raw()->Exec(ctx_, "UPDATE leaderboard_best_laps SET num_laps = 1000;"
                                "UPDATE leaderboard_class_best_laps SET num_laps = 1000"));
  struct Case {
    const char* name;
    std::function<void(LeaderboardFilters&)> set;
    // True when the summary must answer, seen by a count of 1000; the full query counts the single
    // lap and gives 1.
    bool summary;
  };
  // Track, layout, cars, driver and class are columns of the summary tables. The other filters
  // look at values the groups do not keep, so the laps themselves must be read.
  const Case cases[] = {
      {"none", [](auto&) {}, true},
      {"track, layout, cars, driver",
       [&](auto& f) {
         f.TrackID = "monza";
         f.TrackLayoutID = "gp";
         f.Cars = std::vector<std::string>{"car_gt3"};
         f.DriverID = (*(*r.Places)[0].Drivers)[0].IDx;
       },
       true},
      {"invalid laps", [](auto& f) { f.ShowInvalidLapTimes = true; }, false},
      {"class and track", [](auto& f) {
         f.Class = "GT3";
         f.TrackID = "monza";
       },
       true},
      {"server", [](auto& f) { f.ServerID = 0; }, false},
      {"session type", [](auto& f) { f.SessionType = SessionType::kRace; }, false},
      {"cup category", [](auto& f) { f.CupCategory = CupCategory::kPro; }, false},
      {"start", [](auto& f) { f.StartTime = At(1); }, false},
      {"end", [](auto& f) { f.EndTime = At(9); }, false},
      {"preset", [](auto& f) { f.PresetID = "p"; }, false},
      {"championship", [](auto& f) { f.ChampionshipID = "c"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderboardFilters f;
    c.set(f);
    auto page = Page(f);
    // The size is checked first, because the next line reads element 0.
    ASSERT_EQ(page.Results.size(), 1u);
    EXPECT_EQ(page.Results[0].NumLaps, c.summary ? 1000 : 1);
  }
}

}  // namespace
}  // namespace orvalo::results
