/*
 * Exercises the championship list and standings addresses through the served routes, so the rate
 * limit, the permission keys and the handlers all take part. The fixture's Call moves the clock to
 * a fresh window before serving, while the limiter test calls Serve directly to stay within one.
 * Tests save championships in the fixture's store, request them and compare the answer's text or
 * its parsed document.
 */
#include <gtest/gtest.h>

#include "libs/record/json.h"
#include "orvalo/manager_options_record.h"
#include "pkg/championships/handler_fixture_test.h"
#include "pkg/results/result_builder.h"

namespace orvalo::championships {
namespace {

class ChampionshipAPITest : public ChampionshipHandlerTest {
 protected:
  // One call in a window of its own, so the limiter never decides it.
  httprouter::Recorder Call(const std::string& target, const Account* as = nullptr) {
    api_now_ += std::chrono::seconds(20);
    // Without an account given, the request is made as reader, which holds the two API keys but
    // not the one for viewing inactive championships.
    return Serve(as ? *as : reader, "GET", target);
  }
  record::Json Document(const httprouter::Recorder& w) {
    // These are EXPECT checks because the ASSERT forms return without a value and cannot be used
    // here. A failed parse yields a null document, so the caller goes on and reports its own
    // mismatches.
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    auto doc = record::Parse(w.body);
    EXPECT_TRUE(doc) << w.body;
    return doc ? *doc : record::Json();
  }
  void AllowOrigin(const std::string& origin) {
    // Starts from new options on every call, so what an earlier call stored does not carry over.
    ManagerOptions opts = NewManagerOptions("Test Game");
    opts.APIAccessControlAllowOrigin = origin;
    ASSERT_TRUE(manager_->UpsertManagerOptions(Context::Background(), opts));
  }

  Account reader = AccountWith({PermissionChampionshipAPIList, PermissionChampionshipAPIStandings});
};

TEST_F(ChampionshipAPITest, ListHoldsActiveChampionshipsWithTheirProgress) {
  Championship hidden = Saved("Hidden");
  hidden.Inactive = true;
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), hidden));
  EXPECT_EQ(Call("/api/championship/list.json").body, "{\n  \"championships\": null\n}\n")
      << "inactive ones are left out whoever asks";

  // One of the three sessions is completed, and 1 * 100 / 3 in whole numbers gives the 33 expected
  // below.
  Championship third = Saved("One of three", {fixture::Event({"Practice", "Qualify", "Race"}, {true})});
  Championship empty = Saved("");
  record::Json doc = Document(Call("/api/championship/list.json"));
  ASSERT_EQ(doc["championships"].size(), 2u) << doc.dump();
  // The championship saved last comes first in the list.
  const record::Json& newest = doc["championships"][0];
  // Comparing the dumped text checks the order of the members as well as their values. Progress is
  // 0 because this championship has no sessions.
  EXPECT_EQ(newest.dump(), record::Json({{"id", empty.ID.String()},
                                         {"progress", 0},
                                         {"championship_standings_json_url",
                                          "/api/championship/" + empty.ID.String() + "/standings.json"},
                                         {"championship_page_url", "/championship/" + empty.ID.String()}})
                               .dump())
      << "an empty name is left out";
  EXPECT_EQ(doc["championships"][1]["name"], "One of three");
  EXPECT_EQ(doc["championships"][1]["progress"], 33);
}

TEST_F(ChampionshipAPITest, StandingsByClassWithSortedKeys) {
  ChampionshipEvent e = fixture::Event({"Race"}, {true});
  results::ResultBuilder b;
  // Bob is built ahead of Ann although his GUID sorts after hers, so his first place below cannot
  // come from sorting by GUID or name.
  b.Car("7656002", "Bob").Team("Zeta").Laps(2, 1);
  b.Car("7656001", "Ann").Team("Alpha").Laps(2, 1);
  (*e.Sessions)[0].Results = b.Build();
  e.CompletedTime = (*e.Sessions)[0].CompletedTime;
  Championship c = Saved("Standings", {e});

  auto w = Call("/api/championship/" + c.ID.String() + "/standings.json");
  record::Json doc = Document(w);
  std::vector<std::string> keys;
  // The parsed document keeps the order of the text, so this compares the order of the sections as
  // well as their names.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"DriverStandings", "TeamStandings"}));
  // The results name no class, so the standings sit under the empty class name.
  const record::Json& drivers = doc["DriverStandings"][""];
  ASSERT_EQ(drivers.size(), 2u) << w.body;
  EXPECT_EQ(drivers[0]["DriverName"], "Bob");
  EXPECT_EQ(drivers[0]["Position"], 1);
  EXPECT_TRUE(drivers[0]["IgnoredEventIDs"].is_object());
  // EventIDs is an object keyed by event ID, so contains looks for a key here.
  EXPECT_TRUE(drivers[0]["Teams"]["Zeta"]["EventIDs"].contains(Items(c.Events)[0].ID.String())) << w.body;
  const record::Json& teams = doc["TeamStandings"][""];
  ASSERT_EQ(teams.size(), 2u) << w.body;
  EXPECT_EQ(teams[0]["TeamName"], "Zeta");
  EXPECT_NE(w.body.find("\n  \"DriverStandings\": {\n"), std::string::npos) << "two-space indentation";
}

// An unknown ID and a malformed one both end as status 500 through the lookup. An inactive
// championship gives 403 to an account that has the API key but not the viewing key.
TEST_F(ChampionshipAPITest, StandingsFailuresAndInactiveChampionships) {
  auto unknown = Call("/api/championship/" + Uuid::NewV4().String() + "/standings.json");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "could not find championship");
  EXPECT_EQ(Call("/api/championship/not-a-uuid/standings.json").status, 500);

  Championship c = Saved("Secret");
  c.Inactive = true;
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), c));
  const std::string target = "/api/championship/" + c.ID.String() + "/standings.json";
  EXPECT_EQ(Call(target).status, 403);
  Account insider = AccountWith({PermissionChampionshipAPIStandings, PermissionChampionshipViewInactive});
  EXPECT_EQ(Call(target, &insider).status, 200);
  // The redirect shows that the request stops at the key test before reaching the handler: being
  // admin does not stand in for the API key.
  EXPECT_EQ(Call(target, &admin).status, 302) << "the key of its own is needed";
}

// Goes through three states: no stored origin, the text "null", which is treated as unset, and a
// real origin, which both addresses send back unchanged.
TEST_F(ChampionshipAPITest, CrossOriginHeaderFollowsTheOptions) {
  Championship c = Saved("Open");
  const std::string standings = "/api/championship/" + c.ID.String() + "/standings.json";
  EXPECT_FALSE(Call("/api/championship/list.json").headers.Has("Access-Control-Allow-Origin"));
  AllowOrigin("null");
  EXPECT_FALSE(Call("/api/championship/list.json").headers.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(Call(standings).headers.Has("Access-Control-Allow-Origin"));
  AllowOrigin("https://league.example");
  EXPECT_EQ(Call("/api/championship/list.json").headers.Get("Access-Control-Allow-Origin"), "https://league.example");
  EXPECT_EQ(Call(standings).headers.Get("Access-Control-Allow-Origin"), "https://league.example");
}

// Uses Serve instead of Call so that the clock stands still and all six requests fall into one
// window.
TEST_F(ChampionshipAPITest, SixthCallInAWindowIsRefusedBeforeTheKeyTest) {
  Account nobody = AccountWith({});
  // Refused by the key, yet counted.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Serve(nobody, "GET", "/api/championship/list.json").status, 302) << i;
  for (int i = 0; i < 2; i++) EXPECT_EQ(Serve(reader, "GET", "/api/championship/list.json").status, 200) << i;
  // The first five calls went to the list and this one goes to the standings, so the two addresses
  // share a count. The unknown ID would give 500 if the handler ran; 429 shows that it did not.
  auto sixth = Serve(reader, "GET", "/api/championship/" + Uuid::NewV4().String() + "/standings.json");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "Too Many Requests\n");
  api_now_ += std::chrono::seconds(20);
  EXPECT_EQ(Serve(reader, "GET", "/api/championship/list.json").status, 200) << "a new window";
}

}  // namespace
}  // namespace orvalo::championships
