/*
 * Checks the Discord message made from a session result: its embeds, when it is sent, and how
 * names in it are escaped. The embed tests describe a result with ResultBuilder, run it through
 * the embed builder and compare the JSON that the message serialiser writes. The sending test puts
 * a notification manager and a Discord client in front of a loopback HTTP server and counts the
 * posts that arrive. Links depend on the global configuration, which the fixture sets before a
 * test and puts back after it.
 */
#include "internal/results/notification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/audit/audit.h"
#include "libs/httpclient/testserver.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"
#include "pkg/results/result_builder.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::results {
namespace {

namespace fs = std::filesystem;

// Alters the track name but not the car name, so a title with "Circuit spa" proves that the text
// came through the namer and not straight from the track ID "spa".
class Namer : public ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string&) const override { return "Circuit " + t; }
};

// A fixed UTC instant, since it shows up in expected text twice: as the embed timestamp and,
// rewritten as 2025-01-31_20-00-00, in the result link.
Time Jan31() { return Time::Date(2025, 1, 31, 20, 0, 0, 0, Location::UTC()); }

// The embeds as Discord receives them.
nlohmann::json Sent(const std::vector<discord::Embed>& embeds) {
  // Serialising a whole message and parsing it back lets the tests compare the final JSON, not the
  // C++ structs.
  discord::WebhookMessage m;
  m.Embeds = embeds;
  return nlohmann::json::parse(discord::MessageJSON(m))["embeds"];
}

class ResultNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Config() may be null. In that case saved_ stays default-constructed, and TearDown installs
    // that default.
    if (const ManagerConfig* c = Config()) saved_ = *c;
    ManagerConfig cfg;
    cfg.HTTP.BaseURL = "https://race.example";
    SetConfig(cfg);
    // Entry 0 matches the server number in the expected links, /server/0/.
    statuses_[0].ServerName = "Server A";
  }
  void TearDown() override { SetConfig(saved_); }
  ManagerConfig saved_;
  ServerStatuses statuses_;
  Namer namer_;
};

TEST_F(ResultNotificationTest, RaceOfTwelveGetsHeaderPodiumAndTenPlaces) {
  ResultBuilder b;
  b.Type(SessionType::kRace).Date(Jan31()).Track("spa", "");
  // Car 0 carries a Markdown link as its driver name, to show that the podium escapes it. All
  // twelve cars get three laps, so lap count does not separate them.
  for (int i = 0; i < 12; i++) b.Car("g" + std::to_string(i), i == 0 ? "[win](https://x.example)" : "Driver " + std::to_string(i)).Laps(3, 0);
  auto& places = Fill(b.Result().Places);
  // Total times run from 300 s to 311 s in place order. The second place therefore has 301 s,
  // which the results line prints as 00:05:01.000.
  for (size_t i = 0; i < places.size(); i++) places[i].TotalRaceTime = Duration::Seconds(300 + static_cast<int64_t>(i));
  auto e = Sent(BuildSessionResultDiscordNotificationEmbeds(b.Result(), namer_, statuses_, "Good racing"));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], nlohmann::json::parse(R"({"title": ":checkered_flag: Race at Circuit spa",
    "description": "Server: Server A\n Entrants: 12\n\n\nGood racing", "timestamp": "2025-01-31T20:00:00Z",
    "color": 16777215})"));
  EXPECT_EQ(e[1]["title"], ":trophy: Podium");
  EXPECT_EQ(e[1]["color"], 16766720);
  // The raw string needs the delimiter j because the expected value itself contains a closing
  // bracket followed by a quote, which would end a plain raw literal early.
  EXPECT_EQ(e[1]["fields"][0], nlohmann::json::parse(
                                   R"j({"name": ":first_place: 1st Place", "value": "\\[win\\]\\(https://x.example\\)", "inline": true})j"));
  EXPECT_EQ(e[2]["title"], ":race_car: Results");
  EXPECT_EQ(e[2]["color"], 1412282);
  // Ten places plus one closing field. The last two of the twelve cars appear just in the count
  // "10 of 12".
  ASSERT_EQ(e[2]["fields"].size(), 11u);
  // Every car has the same laps: each line names the best lap's time.
  EXPECT_EQ(e[2]["fields"][1], nlohmann::json::parse(
                                   R"({"name": "2nd - Driver 1", "value": ":medal: 01:30.000 | :repeat: 3 laps | :clock3: 00:05:01.000", "inline": false})"));
  EXPECT_EQ(e[2]["fields"][10]["value"],
            "_Showing 10 of 12 results_\n\n[View detailed results for Race at Circuit spa]"
            "(https://race.example/server/0/result/2025-01-31_20-00-00_RACE)");
}

TEST_F(ResultNotificationTest, ShapesByTypeAndClasses) {
  // Each pair is a class and a lap count. The lambda builds one car per pair and returns the
  // embeds as JSON, so the cases below differ in their type, field and championship alone.
  auto build = [&](SessionType type, std::vector<std::pair<std::string, int>> cars, std::string champ = "") {
    ResultBuilder b;
    b.Type(type).Date(Jan31()).Track("spa", "");
    if (!champ.empty()) b.Championship(champ);
    int n = 0;
    for (const auto& [cls, laps] : cars) {
      b.Car("g" + std::to_string(n), "D" + std::to_string(n)).Class(cls);
      // A count of 0 adds no laps, which leaves a car that is entered but has not driven.
      if (laps) b.Laps(laps, 0);
      ++n;
    }
    return Sent(BuildSessionResultDiscordNotificationEmbeds(b.Result(), namer_, statuses_, ""));
  };
  auto titles = [](const nlohmann::json& e) {
    std::vector<std::string> t;
    for (const auto& x : e) t.push_back(x["title"]);
    return t;
  };
  using V = std::vector<std::string>;
  // Two cars are too few for a podium card, so the header is followed directly by the results.
  EXPECT_EQ(titles(build(SessionType::kRace, {{"", 2}, {"", 1}})), (V{":checkered_flag: Race at Circuit spa", ":race_car: Results"}));
  // Three cars in qualifying get a "Top 3" card where a race would have a podium; the same field
  // in practice gets neither.
  EXPECT_EQ(titles(build(SessionType::kQualifying, {{"", 2}, {"", 1}, {"", 1}})),
            (V{":checkered_flag: Qualifying at Circuit spa", ":stopwatch: Top 3", ":race_car: Results"}));
  EXPECT_EQ(titles(build(SessionType::kPractice, {{"", 2}, {"", 1}, {"", 1}})),
            (V{":checkered_flag: Practice at Circuit spa", ":race_car: Results"}));
  // Class B has no laps: only A's cards.
  EXPECT_EQ(titles(build(SessionType::kRace, {{"A", 2}, {"A", 2}, {"A", 2}, {"B", 0}})),
            (V{":checkered_flag: Race at Circuit spa", ":trophy: A Podium", ":race_car: A Results"}));
  // Five classes: the whole field once, without prefixes.
  EXPECT_EQ(titles(build(SessionType::kRace, {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}})),
            (V{":checkered_flag: Race at Circuit spa", ":trophy: Podium", ":race_car: Results"}));
  // When no car has a lap there is nothing to report, and even the header is left out.
  EXPECT_TRUE(build(SessionType::kRace, {{"", 0}, {"", 0}}).empty());
  // A championship ID adds a link line to the description. The extra message is empty here, so the
  // text ends with that link.
  auto champ = build(SessionType::kRace, {{"", 1}}, "6f1c2a8e-8d0b-4c57-9a55-0a1b2c3d4e5f");
  EXPECT_EQ(champ[0]["description"],
            "Server: Server A\n Entrants: 1\nChampionship: [View Championship]"
            "(https://race.example/championship/6f1c2a8e-8d0b-4c57-9a55-0a1b2c3d4e5f)");
  // Without valid laps every line is the reference and shows None.
  ResultBuilder inv;
  // The last argument marks the single 90 s lap as invalid. It still counts in "1 laps" but gives
  // no best time.
  inv.Type(SessionType::kPractice).Date(Jan31()).Car("g", "Ana").Lap(Duration::Seconds(90), {}, "g", false);
  auto e = Sent(BuildSessionResultDiscordNotificationEmbeds(inv.Result(), namer_, statuses_, ""));
  EXPECT_EQ(e[1]["fields"][0]["value"], ":medal: None | :repeat: 1 laps");
}

// The whole road through a server's notification manager to a Discord on loopback.
TEST(ResultNotification, SendsOnlyForTheSelectedTypes) {
  // Guards bodies, which the server's handler fills and the test reads.
  std::mutex mu;
  std::vector<nlohmann::json> bodies;
  httpclient::testing::LoopbackServer discord([&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lock(mu);
    // The client's lookup of the webhook is answered but not recorded, so bodies counts posted
    // messages alone.
    if (r.method == "GET") return w.Write(R"({"id": "5550001", "guild_id": "42"})");
    bodies.push_back(nlohmann::json::parse(r.body));
    w.WriteHeader(204);
  });
  std::string dir = fixture::NewTempDir("result-notify");
  auto store = NewManagerStore(dir, StoreGame{}, 0);
  fakegame::FakeGame game;
  NotificationManager::Seams seams;
  // The client is given the loopback address, so messages arrive here although the webhook URL set
  // below names another host.
  seams.discord = std::make_shared<discord::Client>(discord.URL("/api"), httpclient::NewClient());
  NotificationManager manager(NewServerStore(store, 0), game.NewServer(), seams);
  DiscordNotificationOptions o;
  o.Enable = true;
  o.DiscordWebhookURL = "https://discord.example/api/webhooks/5550001/token";
  o.DiscordWebhookNotifyOn = {"session_results_practice", "session_results_race"};
  ASSERT_TRUE(manager.SetNotificationOptions(audit::WithInternalActor(Context::Background(), "Test"), o));
  ServerStatuses statuses;
  Namer namer;
  int sent = 0;
  // Warm-up and inverse grid race have no entry of their own in the selected list, yet both are
  // expected to be sent. Qualifying is not covered by the two selected keys.
  for (auto [type, want] : std::vector<std::pair<SessionType, bool>>{{SessionType::kWarmUp, true},
                                                                     {SessionType::kQualifying, false},
                                                                     {SessionType::kInverseGridRace, true}}) {
    ResultBuilder b;
    b.Type(type).Date(Jan31()).Car("g", "Ana").Laps(1, 0);
    // True is expected for qualifying too, so the return value does not tell whether a message
    // went out; the number of bodies does.
    ASSERT_TRUE(NotifyOnNewSessionResult(b.Result(), manager, statuses, namer));
    // The bool adds 0 or 1, which makes the expected totals 1, 1 and 2. They are checked right
    // after the call, so the post has to be finished by then.
    sent += want;
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies.size(), static_cast<size_t>(sent)) << static_cast<int>(type);
  }
  fs::remove_all(dir);
}

TEST(ResultNotification, MarkdownInNamesIsEscaped) {
  // Each Markdown character gets a backslash, the backslash itself included. Hyphens and
  // apostrophes, common in names, stay as they are.
  EXPECT_EQ(EscapeMarkdown("[win](https://x) *b* _i_ `c` ~s~ |p| <@1> #h \\"),
            "\\[win\\]\\(https://x\\) \\*b\\* \\_i\\_ \\`c\\` \\~s\\~ \\|p\\| \\<@1\\> \\#h \\\\");
  EXPECT_EQ(EscapeMarkdown("Jean-Luc O'Neil"), "Jean-Luc O'Neil");
}

}  // namespace
}  // namespace orvalo::results
