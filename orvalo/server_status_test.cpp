/*
 * Tests status building, the derived texts, port filtering, the status map and the player-count
 * limiter. Two fake servers share one fake game: one reports players and sessions, the other does
 * not, so each status can be built with and without those capabilities. Most cases call the
 * BuildServerStatus overload that takes the parts, which lets them choose the running flag and
 * preset freely without a real process. Time in the limiter test is a local variable moved by
 * hand, so nothing sleeps.
 */
#include "orvalo/server_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakegame/fakegame.h"

namespace orvalo {

// Event data that names its track, as the game's event record does.
struct StatusTrackEvent : TrackNameReporter {
  std::string Track;
  // Adds text to the field, so a test can tell that this method was called and the raw Track was
  // not used.
  std::string TrackName() const override { return Track + " (GP) - Sunday Cup"; }
};
ORVALO_RECORD(StatusTrackEvent, ORVALO_FIELD(Track));

namespace {

// A game server that reports its players and session.
class ReportingServer : public fakegame::FakeServer, public NumConnectedDriversReporter, public CurrentSessionReporter {
 public:
  using FakeServer::FakeServer;
  int NumConnectedDrivers() override {
    // Counts the asks, so tests can tell a stored answer from a new one.
    ++asked;
    return drivers;
  }
  std::string CurrentSession() const override { return session; }
  int drivers = 7;
  int asked = 0;
  std::string session;
};

// Both flags are independent: championship sets a fresh ID and a name, practice sets just its
// flag. Without championship the ID stays as NewPreset leaves it.
std::shared_ptr<const Preset> MakePreset(bool championship, bool practice) {
  auto p = std::make_shared<Preset>(NewPreset("Sunday Cup"));
  if (championship) {
    p->ChampionshipID = Uuid::NewV4();
    p->ChampionshipName = "Winter Series";
  }
  p->IsPreChampionshipPractice = practice;
  return p;
}

class StatusTest : public ::testing::Test {
 protected:
  // Declared first because members are built in order, and both servers and the options below need
  // the game.
  fakegame::FakeGame game_;
  fakegame::FakeServer plain_{game_, 0};
  ReportingServer reporting_{game_, 1};
  ConfigFile options_ = game_.DefaultServerConfig();
};

TEST_F(StatusTest, ServerThatNeverRan) {
  // No preset and no limiter, the barest input the overload accepts.
  ServerStatus st = BuildServerStatus(plain_, options_, false, nullptr, nullptr);
  EXPECT_FALSE(st.EventInProgress);
  EXPECT_FALSE(st.EventIsCritical);
  EXPECT_EQ(st.NumConnectedDrivers, -1);
  EXPECT_EQ(st.CurrentSession, "");
  EXPECT_EQ(st.TrackName, "");
  EXPECT_EQ(st.ChampionshipName, "");
  EXPECT_EQ(st.CurrentPreset, nullptr);
  EXPECT_EQ(st.TextColor(), "danger");
  EXPECT_EQ(st.StatusText(), "Event Not Started");
  EXPECT_EQ(st.EventDescription(), "");
  // The game's defaults stand when the server has no stored options.
  EXPECT_EQ(st.ServerName, "Fake Server");
  EXPECT_EQ(st.Ports, (Ports{{"Port", 9600}}));
  // Comparing the whole dump fixes the key order too, and shows that the empty ChampionshipName
  // and TrackName are left out while GameData stays as null.
  EXPECT_EQ(st.ToJSON().dump(),
            R"({"ServerName":"Fake Server","EventInProgress":false,"EventIsCritical":false,)"
            R"("ServerDirectoryIsWritable":false,"EventIsChampionship":false,"EventIsPreChampionshipPractice":false,)"
            R"("NumConnectedDrivers":-1,"CurrentSession":"","GameData":null})");
}

TEST_F(StatusTest, StoppedChampionshipServerIsNotInProgress) {
  // Uses the reporting server on purpose: it would answer 7, so -1 below proves that the running
  // check came first.
  ServerStatus st = BuildServerStatus(reporting_, options_, false, MakePreset(true, false), nullptr);
  EXPECT_FALSE(st.EventInProgress);
  EXPECT_TRUE(st.EventIsChampionship);
  EXPECT_EQ(st.NumConnectedDrivers, -1);
  EXPECT_EQ(reporting_.asked, 0);  // a stopped server is not asked
  EXPECT_EQ(st.TextColor(), "danger");
  EXPECT_EQ(st.StatusText(), "Event Not Started");
  // Filled whether or not the process runs, and written when not empty.
  EXPECT_EQ(st.ChampionshipName, "Winter Series");
  // The search text spans two neighbouring keys, so it checks their order as well as the name.
  EXPECT_NE(st.ToJSON().dump().find(R"("EventIsPreChampionshipPractice":false,"ChampionshipName":"Winter Series",)"),
            std::string::npos);
}

TEST_F(StatusTest, CriticalEventsAndTexts) {
  // One row gives the server kind, session and preset flags, then the expected results. The two
  // rows without session reports reach the fallback rule for critical events; the others reach the
  // session rule.
  struct Case {
    const char* name;
    bool reports_sessions;
    std::string session;
    bool championship, practice;
    bool critical;
    std::string color, text, description;
  };
  for (const Case& c : std::vector<Case>{
           {"race", true, "Race 1", false, false, true, "success", "Event in Progress", "Sunday Cup"},
           {"qualifying", true, "Qualifying", false, false, true, "success", "Event in Progress", "Sunday Cup"},
           {"practice session", true, "Practice", false, false, false, "success", "Event in Progress", "Sunday Cup"},
           {"lower-case race", true, "race", false, false, false, "success", "Event in Progress", "Sunday Cup"},
           {"championship in practice", true, "Practice", true, false, true, "warning", "Championship in Progress",
            "Winter Series - Sunday Cup"},
           {"no session reports", false, "", false, false, true, "success", "Event in Progress", "Sunday Cup"},
           {"no reports, pre-championship practice", false, "", false, true, false, "warning",
            "Championship Practice in Progress", "Sunday Cup"},
       }) {
    reporting_.session = c.session;
    // The cast gives both branches the common type GameServer, so the reference binds to the
    // chosen server itself and its capabilities can still be found.
    GameServer& game = c.reports_sessions ? static_cast<GameServer&>(reporting_) : plain_;
    // A null limiter makes each build ask the server directly, so no count carries over between
    // rows.
    ServerStatus st = BuildServerStatus(game, options_, true, MakePreset(c.championship, c.practice), nullptr);
    EXPECT_TRUE(st.EventInProgress) << c.name;
    EXPECT_EQ(st.EventIsCritical, c.critical) << c.name;
    EXPECT_EQ(st.CurrentSession, c.session) << c.name;
    EXPECT_EQ(st.NumConnectedDrivers, c.reports_sessions ? 7 : -1) << c.name;
    EXPECT_EQ(st.TextColor(), c.color) << c.name;
    EXPECT_EQ(st.StatusText(), c.text) << c.name;
    EXPECT_EQ(st.EventDescription(), c.description) << c.name;
  }
}

TEST_F(StatusTest, TrackNameFromEventDataThatOffersIt) {
  // The registry is process-wide, so this registration outlasts the test.
  RegisterTrackNameReporter<StatusTrackEvent>();
  auto preset = std::make_shared<Preset>(NewPreset("Sunday Cup"));
  StatusTrackEvent event;
  event.Track = "Monza";
  preset->Data = record::Any::Of(event);
  ServerStatus st = BuildServerStatus(plain_, options_, true, preset, nullptr);
  EXPECT_EQ(st.TrackName, "Monza (GP) - Sunday Cup");
  // TrackName must sit between CurrentSession and GameData in the output.
  EXPECT_NE(st.ToJSON().dump().find(R"("CurrentSession":"","TrackName":"Monza (GP) - Sunday Cup","GameData")"),
            std::string::npos);

  // The preset is held here as non-const, so its data can be swapped between two builds; the type
  // stays registered, and only the missing value makes the name empty.
  preset->Data = record::Any();  // raw or empty data offers nothing
  EXPECT_EQ(BuildServerStatus(plain_, options_, true, preset, nullptr).TrackName, "");
}

TEST(ServerStatusPorts, FilteredSortedAsText) {
  ServerStatus st;
  st.Ports = {{"UDP Port", 9600}, {"TCP Port", 9600}, {"HTTP (TCP) Port", 10001}};
  // Both names with "TCP" match once lower-cased, and "10001" sorts first because '1' comes before
  // '9'.
  EXPECT_EQ(st.PortsFiltered("tcp"), (std::vector<std::string>{"10001", "9600"}));
  EXPECT_EQ(st.PortsFiltered("udp"), (std::vector<std::string>{"9600"}));
  // An empty filter matches each name, and the two ports 9600 are both kept.
  EXPECT_EQ(st.PortsFiltered("").size(), 3u);
  // Ports named with "_" win over the lower-cased match when they hold the filter.
  st.Ports["_tcp internal"] = 9700;
  // One hit in the "_" pass is enough to skip the second pass, so 9600 and 10001 drop out.
  EXPECT_EQ(st.PortsFiltered("tcp"), (std::vector<std::string>{"9700"}));
  // "_tcp internal" does not contain "TCP" as written, and the lower-cased names cannot either, so
  // both passes come up empty.
  EXPECT_TRUE(st.PortsFiltered("TCP").empty());  // names are lower-cased, the filter is not
}

TEST(ServerStatusesTest, NamesAndCounts) {
  ServerStatuses all;
  // Indexing the map creates a default status for each new ID; ID 1 is skipped and stays absent.
  all[0].ServerName = "Main";
  all[0].EventInProgress = true;
  all[2].ServerName = "Second";
  all[2].EventIsChampionship = true;  // a stopped championship server does not count
  EXPECT_EQ(all.NumEventsInProgress(), 1);
  EXPECT_EQ(all.GetServerName(2), "Second");
  // ID 7 has no entry, so the name is made from the number.
  EXPECT_EQ(all.GetServerName(7), "Server 7");
  EXPECT_EQ(all.GetServer(7), nullptr);
  EXPECT_EQ(all.ToJSON().begin().key(), "0");
}

TEST(ConnectedDriversLimiterTest, AsksAtMostOncePerInterval) {
  fakegame::FakeGame game;
  ReportingServer server(game, 0);
  // Starts at the clock's zero, the same value as the limiter's unset last time, so the first Get
  // proves that a first call asks even when the elapsed time is 0.
  auto now = ConnectedDriversLimiter::Clock::time_point{};
  // The lambda holds now by reference, so moving the variable moves the limiter's clock.
  ConnectedDriversLimiter limiter(std::chrono::seconds(15), [&] { return now; });
  EXPECT_EQ(limiter.Get(server), 7);
  server.drivers = 9;
  now += std::chrono::seconds(14);
  EXPECT_EQ(limiter.Get(server), 7);  // the last count
  EXPECT_EQ(server.asked, 1);
  // 14 + 1 makes exactly 15 seconds since the first ask, the earliest moment at which a new one is
  // made.
  now += std::chrono::seconds(1);
  EXPECT_EQ(limiter.Get(server), 9);
  EXPECT_EQ(server.asked, 2);
}

}  // namespace
}  // namespace orvalo
