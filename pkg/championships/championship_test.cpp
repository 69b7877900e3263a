/*
 * Exercises the championship record from storage to web form: decoding and re-encoding a stored
 * file, percent completed, the sign-up gate, lookups by ID, and the HTML form in both directions.
 * Stored data goes through fixture::Prepared, which sets up the game-typed parts before anything
 * is decoded; the other tests build small championships by hand. Tests that put fake game parts
 * into a record themselves register the fakes first, since PartAs has to find their operations.
 * Many cases come in tables, and SCOPED_TRACE or a streamed value names the failing row.
 */
#include "pkg/championships/championship.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/record/json.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/fixture_test.h"

namespace orvalo::championships {
namespace {

using fakechampionships::FakeBridge;
using fakechampionships::FakeEntrant;
using fakechampionships::FakeEntryList;
using fakechampionships::FakeRegistrationForm;

// Returns the whole stored record as text. A file that can't be opened gives an empty string
// rather than an error, so a caller has to check for that.
std::string Golden() {
  std::ifstream in(std::string(ORVALO_CHAMPIONSHIPS_TESTDATA) + "/championship.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The round trip is compared as exact text, so a change in field order, number format or null
// handling fails here even when every value survives.
TEST(ChampionshipModelTest, StoredFileReadsAndWritesBackTheSame) {
  FakeBridge bridge;
  // Preparation has to come before Decode: the sign-up requests are read into forms made by the
  // factory it sets.
  Championship c = fixture::Prepared(bridge);
  const std::string text = Golden();
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(record::Decode(text, c));

  EXPECT_EQ(c.Name, "Winter Series");
  ASSERT_EQ(Items(c.Events).size(), 2u);
  EXPECT_EQ(Items((*c.Events)[0].Sessions).size(), 3u);
  EXPECT_TRUE((*c.Events)[0].Sessions->back().Results.has_value());
  ASSERT_EQ(Items(c.Leaderboards).size(), 1u);
  EXPECT_EQ(Items((*c.Leaderboards)[0].Leaderboard).size(), 1u);
  // ASSERT rather than EXPECT, because the next line dereferences the optional. The field is
  // marked Secret in its description, yet the stored record must still give back the full value.
  ASSERT_TRUE(c.ServerPasswordOverride.T.has_value());
  EXPECT_EQ(*c.ServerPasswordOverride.T, "s3cret");
  ASSERT_EQ(Items(c.RegistrationForm.RegistrationData.Requests).size(), 2u);
  // Requests are held as record::Any, so the form's operations are reached through PartAs. The
  // null check guards the calls that follow.
  auto* second = PartAs<RegistrationForm>((*c.RegistrationForm.RegistrationData.Requests)[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->NameAndTeam().first, "Bob");
  EXPECT_EQ(second->BaseRegistration().Status, RegistrationStatus::kAccepted);
  auto* entries = PartAs<EntryList>(c.EntryList);
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->ChampionshipEntrants().size(), 1u);
  EXPECT_FALSE((*c.Events)[1].Teams.has_value()) << "null stays null";

  auto back = record::Encode(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST(ChampionshipModelTest, SignUpRequestsNeedTheGameForm) {
  FakeBridge bridge;
  std::string text = Golden();

  // Without a factory the requests are skipped, the rest is read.
  Championship without = fixture::Prepared(bridge, false);
  // The read must succeed although the file holds two requests: a missing factory is not an error,
  // and the name shows that the other fields are still filled.
  ASSERT_TRUE(record::Decode(text, without));
  EXPECT_TRUE(Items(without.RegistrationForm.RegistrationData.Requests).empty());
  EXPECT_EQ(without.Name, "Winter Series");

  // One request that does not decode fails the whole read.
  const std::string status = "\"Status\":1";
  // The status is stored as its number, 1 being kAccepted. Swapping in a word gives the field the
  // wrong JSON type while the document stays well-formed, so the failure comes from decoding the
  // request and not from parsing.
  size_t at = text.find(status);
  // Needed before the replace, since std::string::replace throws when given npos as its position.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, status.size(), "\"Status\":\"accepted\"");
  Championship broken = fixture::Prepared(bridge);
  EXPECT_FALSE(record::Decode(text, broken));
}

// Each session and each leaderboard with a real ID is one unit of work, and the percentage is
// truncated: 4 of 6 is 66.67, so 66. A nil leaderboard is left out of both the done count and the
// total: 1 of 3 gives 33, where counting it in the total would give 25. With no units at all the
// result is 0 and not completed, which also avoids a division by zero.
TEST(ChampionshipModelTest, Progress) {
  struct Case {
    std::string name;
    std::vector<std::vector<bool>> events;  // completion of three sessions each
    std::vector<bool> leaderboards;         // true: a real ID, false: the nil UUID
    int progress;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, 0, false},
      {"four of six sessions", {{true, true, false}, {true, true, false}}, {}, 66, false},
      {"every session", {{true, true, true}}, {}, 100, true},
      {"leaderboards alone", {}, {true, true}, 100, true},
      {"a nil leaderboard counts nowhere", {{true, false, false}}, {false}, 33, false},
      {"only nil leaderboards", {}, {false}, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = NewChampionship();
    // The names and the completion flags run in parallel, so each row needs exactly three flags
    // per event.
    for (const auto& done : tc.events) c.AddEvent(fixture::Event({"Practice", "Qualify", "Race"}, done));
    for (bool real : tc.leaderboards) {
      ChampionshipLeaderboard l;
      if (real) l.LeaderboardID = Uuid::NewV4();
      Fill(c.Leaderboards).push_back(l);
    }
    EXPECT_EQ(c.Progress(), tc.progress);
    EXPECT_EQ(c.Completed(), tc.completed);
  }
}

// Sign-up is open only when every condition holds at once: enabled, deadline unset or ahead, a
// free slot, and a championship not yet completed. Each refusing row breaks one of them and leaves
// the others satisfied.
TEST(ChampionshipModelTest, AcceptingRegistrations) {
  fakechampionships::Register();
  auto entrants = [](int n) {
    FakeEntryList l;
    // The last value is the race number, with -1 meaning none. The empty strings leave the team
    // and car unset.
    for (int i = 0; i < n; i++) l.Entrants.push_back({"Driver", std::to_string(i), "", "", -1});
    return l;
  };
  struct Case {
    std::string name;
    record::Any entry_list;
    bool enabled;
    Time deadline;
    bool accepting;
  };
  FakeEntryList full_of_two = entrants(2);
  // Lowers the limit to the number already entered, so two entrants fill this list while 99 still
  // fit in a list with the default limit of 100.
  full_of_two.Max = 2;
  const std::vector<Case> cases = {
      {"open, no deadline", record::Any::Of(entrants(0)), true, Time(), true},
      {"switched off", record::Any::Of(entrants(0)), false, Time(), false},
      {"deadline ahead", record::Any::Of(entrants(0)), true, Time::Now().Add(Duration::Hours(1)), true},
      {"deadline passed", record::Any::Of(entrants(0)), true, Time::Now().Add(Duration::Hours(-1)), false},
      {"99 of the default 100", record::Any::Of(entrants(99)), true, Time(), true},
      {"100 of the default 100", record::Any::Of(entrants(100)), true, Time(), false},
      {"full at its own maximum", record::Any::Of(full_of_two), true, Time(), false},
      {"no sign-up support", NewNoEntryList(), true, Time(), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = NewChampionship();
    c.EntryList = tc.entry_list;
    c.RegistrationForm.Enabled = tc.enabled;
    c.RegistrationForm.RegistrationDeadline = tc.deadline;
    EXPECT_EQ(c.IsAcceptingRegistrations(), tc.accepting);
  }

  // A completed championship takes no more.
  Championship done = NewChampionship();
  done.EntryList = record::Any::Of(entrants(0));
  done.RegistrationForm.Enabled = true;
  // One finished session out of one makes the championship 100 percent complete. The list is empty
  // and there is no deadline, so completion alone causes the refusal.
  done.AddEvent(fixture::Event({"Race"}, {true}));
  EXPECT_FALSE(done.IsAcceptingRegistrations());
}

TEST(ChampionshipModelTest, EntryListTests) {
  fakechampionships::Register();
  Championship c = NewChampionship();
  c.EntryList = NewNoEntryList();
  // The empty entry list must answer these questions with false instead of failing.
  EXPECT_FALSE(c.EntryListHasTeams());
  EXPECT_FALSE(c.EntryListHasRaceNumbers());

  FakeEntryList l;
  l.Entrants.push_back({"A", "1", "", "", -1});
  c.EntryList = record::Any::Of(l);
  EXPECT_FALSE(c.EntryListHasRaceNumbers());
  EXPECT_FALSE(c.EntryListHasCars());
  // A single entrant with a value is enough: A still has no team, car or number, yet all three
  // answers turn true. The number 0 has to count, so a test for "greater than zero" would be wrong
  // here.
  l.Entrants.push_back({"B", "2", "Alpha", "gt3", 0});
  c.EntryList = record::Any::Of(l);
  EXPECT_TRUE(c.EntryListHasRaceNumbers()) << "0 is a race number";
  EXPECT_TRUE(c.EntryListHasTeams());
  EXPECT_TRUE(c.EntryListHasCars());
}

TEST(ChampionshipModelTest, EventsAndLeaderboardsByID) {
  Championship c = NewChampionship();
  ChampionshipEvent a = fixture::Event({"Race"}), b = fixture::Event({"Race"});
  c.AddEvent(a);
  c.AddEvent(b);
  // IDs are matched as text, so the same UUID in upper case is not found.
  std::string upper = a.ID.String();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(c.FindEventByID(a.ID.String()));
  auto missing = c.FindEventByID(upper);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrEventNotFound));

  // Deleting an unknown ID changes nothing and reports nothing.
  c.DeleteEvent(Uuid::NewV4().String());
  EXPECT_EQ(Items(c.Events).size(), 2u);
  c.DeleteEvent(a.ID.String());
  ASSERT_EQ(Items(c.Events).size(), 1u);
  EXPECT_EQ((*c.Events)[0].ID, b.ID);

  ChampionshipLeaderboard l1, l2;
  l1.LeaderboardID = Uuid::NewV4();
  l2.LeaderboardID = Uuid::NewV4();
  Fill(c.Leaderboards) = {l1, l2};
  // Unlike FindEventByID, a missing leaderboard is a null pointer and not an error.
  EXPECT_EQ(c.GetLeaderboardByID(Uuid::NewV4().String()), nullptr);
  c.DeleteLeaderboard(l1.LeaderboardID.String());
  ASSERT_NE(c.GetLeaderboardByID(l2.LeaderboardID.String()), nullptr);
  EXPECT_EQ(Items(c.Leaderboards).size(), 1u);
}

TEST(ChampionshipModelTest, NewRecords) {
  Championship c = NewChampionship();
  EXPECT_FALSE(c.ID.IsNil());
  EXPECT_EQ(c.LoopingPracticeSessionDuration, 120);
  EXPECT_EQ(c.Points.Places, DefaultChampionshipPoints.Places);
  EXPECT_EQ(c.Points.InverseGridPointsMultiplier, 1);

  fakechampionships::Register();
  // This preset's data lacks the championship operations, so creating an event from it must fail
  // with the specific error.
  Preset plain = NewPreset("Plain");
  plain.Data = record::Any::Of(fakechampionships::PlainEvent());
  auto e = NewChampionshipEvent(plain);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrPresetNotChampionshipPreset));

  auto good = NewChampionshipEvent(fakechampionships::EventPreset({"Qualify", "Race"}));
  ASSERT_TRUE(good);
  // The struct's own default is 0; NewChampionshipEvent has to set 1. The event also shares the
  // preset's ID and gets one session for each of the preset's two.
  EXPECT_EQ(good->ChampionshipPointsMultiplier, 1);
  EXPECT_EQ(good->ID, good->Preset->ID);
  EXPECT_EQ(Items(good->Sessions).size(), 2u);
}

// Zero parts are dropped and each unit takes its own singular: 61 minutes is one hour and one
// minute, while 120 shows no minutes.
TEST(ChampionshipModelTest, LoopingPracticeDurationText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {120, "2 hours"}, {90, "1 hour 30 minutes"}, {45, "45 minutes"}, {61, "1 hour 1 minute"}, {60, "1 hour"}};
  for (const auto& [minutes, text] : cases) {
    Championship c;
    c.LoopingPracticeSessionDuration = minutes;
    EXPECT_EQ(c.LoopingPracticeSessionDurationString(), text) << minutes;
  }
}

TEST(ChampionshipModelTest, RequestsOfTheSignUpOptions) {
  fakechampionships::Register();
  RegistrationOptions o;
  auto request = [](std::string steam, std::string email, RegistrationStatus s) {
    FakeRegistrationForm f;
    f.Base.ID = Uuid::NewV4();
    f.Base.SteamID = std::move(steam);
    f.Base.Email = formulate::Email(std::move(email));
    f.Base.Status = s;
    return record::Any::Of(f);
  };
  Fill(o.RegistrationData.Requests) = {request("1", "a@x", RegistrationStatus::kAccepted),
                                       request("2", "", RegistrationStatus::kAccepted),
                                       request("3", "c@x", RegistrationStatus::kPending)};
  // Request 2 is accepted too but has no address, so it is skipped without leaving a stray comma.
  // The word "all" is not a status name and therefore filters nothing.
  EXPECT_EQ(o.EmailList("accepted"), "a@x");
  EXPECT_EQ(o.EmailList("pending"), "c@x");
  EXPECT_EQ(o.EmailList("rejected"), "");
  EXPECT_EQ(o.EmailList("all"), "a@x,c@x");

  auto found = o.FindRequestBySteamID("3");
  ASSERT_TRUE(found);
  // The first star unwraps the Expected, the second follows the pointer to the stored request. The
  // ID found this way then serves for the lookup by ID.
  std::string id = PartAs<RegistrationForm>(**found)->BaseRegistration().ID.String();
  EXPECT_TRUE(o.FindRequestByID(id));
  EXPECT_TRUE(o.FindRequestBySteamID("4").error().Is(ErrRegistrationRequestNotFound));

  Championship c;
  c.RegistrationForm = o;
  EXPECT_EQ(c.NumPendingRegistrations(), 1);

  BaseRegistrationForm b;
  // An unanswered question and an empty answer both read as "", so only the presence of the table
  // tells them apart.
  EXPECT_EQ(b.GetAnswer("Car?"), "");
  b.AddAnswer("Car?", "");
  EXPECT_TRUE(b.Questions.has_value()) << "an empty answer is still stored";
}

}  // namespace
}  // namespace orvalo::championships

namespace orvalo::championships {
namespace {

TEST(ChampionshipModelTest, DescriptionsAreSound) {
  fakechampionships::Register();
  for (const record::Type* t : {&record::TypeOf<Championship>(), &record::TypeOf<ChampionshipPoints>(),
                                &record::TypeOf<RegistrationOptions>(), &record::TypeOf<BaseRegistrationForm>(),
                                &record::TypeOf<ChampionshipEvent>()}) {
    // Check returns its complaints as text; comparing with an empty list makes a failure print
    // them.
    EXPECT_EQ(record::Check(*t), std::vector<std::string>()) << t->name;
  }
}

TEST(ChampionshipModelTest, TheFormEncodesAndDecodes) {
  FakeBridge bridge;
  Championship c = fixture::Prepared(bridge);
  c.Points = DefaultChampionshipPoints;
  c.Name = "Series";
  // Takes the conditions type shared by the encoder and the decoder, so both are given the same
  // names that the field tags refer to.
  auto show = [](formulate::ShowConditions& s, bool registrations) {
    s.AddShowCondition("championships.CanRegisterEntrants",
                       [registrations](const formulate::StructField&) { return registrations; });
    s.AddShowCondition("championships.can-multiclass", [](const formulate::StructField&) { return CanMultiClass(); });
  };
  std::string html;
  formulate::HTMLEncoder enc(html, nullptr);
  show(enc, true);
  ASSERT_TRUE(enc.Encode(c));
  for (const char* part : {R"(name="ChampionshipDetails.Name")", R"(name="Points.Places")", ">1st<", "Driver Standings",
                           R"(name="RegistrationForm.Enabled")", "championship-places"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find(R"(name="Points.MultiClass")"), std::string::npos) << "no class types: hidden";
  EXPECT_EQ(html.find(R"(name="Events")"), std::string::npos);

  // Inputs are named after the base struct, as in ChampionshipDetails.Name, although the code
  // reads c.Name. The two posted places replace the whole default list instead of overwriting its
  // first two entries.
  formulate::FormValues form = {{"ChampionshipDetails.Name", {"Renamed"}},
                                {"Points.Places", {"30", "20.5"}},
                                {"ChampionshipDisplayOptions.DefaultTab", {"Overview"}},
                                {"ChampionshipEventOptions.IgnoreXWorstEvents", {"2"}}};
  formulate::HTTPDecoder dec(form);
  show(dec, false);
  Status st = dec.Decode(c);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c.Name, "Renamed");
  EXPECT_EQ(c.Points.Places, (ChampionshipPlaces{30, 20.5}));
  EXPECT_EQ(c.DefaultTab, "Overview");
  EXPECT_EQ(c.IgnoreXWorstEvents, 2);

  // The name is valid and present, so the required field can't be the cause: the decoder must
  // refuse "nan", which common number parsers accept as a floating-point value.
  formulate::FormValues bad = {{"ChampionshipDetails.Name", {"X"}}, {"Points.Places", {"nan"}}};
  formulate::HTTPDecoder failing(bad);
  show(failing, false);
  EXPECT_FALSE(failing.Decode(c));
}

}  // namespace
}  // namespace orvalo::championships
