/*
 * Checks how a championship turns finishing places into points, how the places list is decoded
 * from and built into a form, and how classes get their colours and are counted. The points and
 * class tests call methods on a Championship, while the places tests drive ChampionshipPlaces
 * directly through DecodeFormValue and BuildFormElement. The colour tests give each championship a
 * fresh ID, so colours handed out in one test don't affect another. The last test moves one
 * championship through its states step by step, so its expectations depend on their order.
 */
#include "pkg/championships/points.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "libs/htmlutil/htmlutil.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/fixture_test.h"

namespace orvalo::championships {
namespace {

TEST(ChampionshipModelPointsTest, PointsForPlace) {
  Championship c;
  c.Points = DefaultChampionshipPoints;
  // Place 1 reads element 0 of the list. Place 11 is past the ten default places and scores 0, as
  // does every place once the list is cleared.
  EXPECT_EQ(c.PointsForPlace(1), 25);
  EXPECT_EQ(c.PointsForPlace(10), 1);
  EXPECT_EQ(c.PointsForPlace(11), 0);
  c.Points.Places.clear();
  EXPECT_EQ(c.PointsForPlace(1), 0);
}

TEST(ChampionshipModelPointsTest, PlacesDecoding) {
  struct Case {
    std::vector<std::string> posted;
    bool ok;
    std::vector<double> places;
  };
  const std::vector<Case> cases = {
      {{"25", "18.5", "12"}, true, {25, 18.5, 12}},
      {{}, true, {}},
      {{"25", "abc"}, false, {}},
      // These read as numbers but cannot be stored as JSON.
      {{"nan"}, false, {}},
      {{"inf"}, false, {}},
      {{"1e999"}, false, {}},
      {{""}, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.posted));
    // Starts with two values so that both outcomes show: an empty post must clear them, and a
    // failed one must leave them.
    ChampionshipPlaces p{1, 2};
    formulate::FormValues form{{"Points.Places", tc.posted}};
    auto r = p.DecodeFormValue(form, "Points.Places", tc.posted);
    EXPECT_EQ(bool(r), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(static_cast<std::vector<double>&>(p), tc.places);
    } else {
      EXPECT_EQ(static_cast<std::vector<double>&>(p), (std::vector<double>{1, 2})) << "a failure changes nothing";
    }
  }
}

std::string Build(ChampionshipPlaces& p) {
  htmlutil::Arena arena;
  formulate::Node* wrapper = arena.Element("div");
  formulate::Decorator none;
  Status s = p.BuildFormElement("Points.Places", wrapper, {}, none);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  // Rendered to a string here because the nodes belong to the arena, which ends with this
  // function.
  return htmlutil::Render(wrapper);
}

TEST(ChampionshipModelPointsTest, PlacesElement) {
  ChampionshipPlaces p(DefaultChampionshipPoints.Places);
  // An eleventh place, which tests the "11th" suffix against "1st", a fractional value and the
  // posted count in one go.
  p.push_back(0.5);
  std::string html = Build(p);
  for (const char* label : {">1st<", ">2nd<", ">3rd<", ">4th<", ">10th<", ">11th<"}) {
    EXPECT_NE(html.find(label), std::string::npos) << label;
  }
  EXPECT_NE(html.find(R"(value="18")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="0.5")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="11")"), std::string::npos) << "the count";

  ChampionshipPlaces empty;
  html = Build(empty);
  EXPECT_EQ(html.find("1st"), std::string::npos);
  EXPECT_NE(html.find("points-place-template"), std::string::npos);
  EXPECT_NE(html.find(R"(name="Num-Points.Places")"), std::string::npos);
  EXPECT_NE(html.find("Add Points"), std::string::npos);
}

TEST(ChampionshipModelPointsTest, NoClassTypesInThisBuild) {
  EXPECT_FALSE(CanMultiClass());
  EXPECT_TRUE(ClassType().SelectOptions().empty());
}

TEST(ChampionshipModelPointsTest, ClassColours) {
  Championship c;
  c.ID = Uuid::NewV4();
  std::vector<std::string> got;
  for (int i = 0; i < 11; i++) got.push_back(c.ClassColor("class " + std::to_string(i)));
  std::vector<std::string> want = ClassColors;
  // Ten colours for eleven classes: the eleventh starts again at the first colour.
  want.push_back(ClassColors[0]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.ClassColor("class 3"), ClassColors[3]) << "kept";

  Championship other;
  other.ID = Uuid::NewV4();
  EXPECT_EQ(other.ClassColor("class 5"), ClassColors[0]) << "each championship counts its own";
}

TEST(ChampionshipModelPointsTest, TenThreadsColourTenNewClassesApart) {
  Championship c;
  c.ID = Uuid::NewV4();
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; i++) {
    // Each thread writes only its own element of a vector sized beforehand, so the only state they
    // contend for is the colour assignment itself.
    threads.emplace_back([&, i] { got[i] = c.ClassColor("class " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 10u);
}

TEST(ChampionshipModelPointsTest, ClassCountAndMultiClass) {
  Championship c = NewChampionship();
  EXPECT_EQ(c.NumClasses(), 0) << "no events";
  ChampionshipEvent e = fixture::Event({"Race"});
  c.AddEvent(e);
  EXPECT_EQ(c.NumClasses(), 1) << "from the preset";

  results::ResultBuilder b;
  b.Car("1", "A").Class("GT3").Laps(2, 1).Car("2", "B").Class("GT4").Laps(2, 1);
  // Later edits go through the event held by the championship, not the local e that was added.
  ChampionshipEvent& ev = (*c.Events)[0];
  (*ev.Sessions)[0].Results = b.Build();
  (*ev.Sessions)[0].CompletedTime = Time::Now();
  EXPECT_EQ(c.NumClasses(), 1) << "an event not completed has no classes";
  ev.CompletedTime = Time::Now();
  EXPECT_EQ(c.NumClasses(), 2);
  // Two classes are not enough: the MultiClass setting must be on as well.
  EXPECT_FALSE(c.IsMultiClass());
  c.Points.MultiClass = true;
  EXPECT_TRUE(c.IsMultiClass());

  // Classes are also gathered from leaderboard lines: LMP appears in no session result, only here.
  ChampionshipLeaderboard l;
  l.LeaderboardID = Uuid::NewV4();
  results::LeaderboardLine line;
  line.Class = "LMP";
  Fill(l.Leaderboard).push_back(line);
  Fill(c.Leaderboards).push_back(l);
  EXPECT_EQ(c.GetClassesInCompletedSessions(), (std::vector<results::Class>{"GT3", "GT4", "LMP"}));
}

}  // namespace
}  // namespace orvalo::championships
