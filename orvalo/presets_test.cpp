// PresetManager on a real store in a temporary data directory, with a scheduler
// that records its calls and the preset index in the same folder.
#include "orvalo/presets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/httprouter/testing.h"
#include "orvalo/config_record.h"
#include "orvalo/fixture_test.h"
#include "orvalo/preset_data.h"
#include "pkg/logging/testing.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

// Entrants with an empty SteamID may appear in an event, but they are not remembered for autofill;
// the entrants test relies on that.
struct PTEntrant {
  std::string Name;
  std::string SteamID;
  std::string Team;
};
ORVALO_RECORD(PTEntrant, ORVALO_FIELD(Name), ORVALO_FIELD(SteamID), ORVALO_FIELD(Team));

// A game's event: named after its track, with entrants to remember.
class PTEvent : public SelfDescribedConfigData<PTEvent>, public PresetNamer, public PresetWithEntrants {
 public:
  // The value tells the game's own event apart from a stored default preset, which the last test
  // gives the track "home".
  std::string Track = "ring";
  // Being an int, it lets the tests provoke a decoding failure by sending "many", both in a form
  // and in imported or stored JSON.
  int Laps = 5;
  std::vector<PTEntrant> Entrants;

  // Used when a new preset is posted with an empty name or "New Preset": Track=spa then yields
  // "Race at spa". An edited preset keeps the name it was posted with, even an empty one.
  std::string PresetName() const override { return "Race at " + Track; }
  // Copies the entrants over as they are, including those without a SteamID, so leaving these out
  // is left to the code that saves them.
  std::vector<AutoFillEntrant> AutoFillEntrants() const override {
    std::vector<AutoFillEntrant> out;
    for (const PTEntrant& e : Entrants) {
      AutoFillEntrant a;
      a.Name = e.Name;
      a.SteamID = e.SteamID;
      a.Team = e.Team;
      out.push_back(a);
    }
    return out;
  }
};
ORVALO_RECORD(PTEvent, ORVALO_FIELD(Track), ORVALO_FIELD(Laps), ORVALO_FIELD(Entrants).Tag(R"(show:"-")"));
// The comma expression throws away the result of the call and yields true, so the registration can
// run as the initializer of a namespace constant, before the tests start. SetUp mentions the
// constant so that it counts as used.
const bool kRegistered = (RegisterPresetData<PTEvent>(), true);

class PTGame : public fakegame::FakeGame {
 public:
  // Builds a fresh event on each call, so a test that changes one does not alter the default
  // handed out next.
  ConfigFile DefaultPreset() const override { return {"", "", std::make_shared<PTEvent>(), nullptr}; }
};

// Turns each call into one line of text, so a test can compare exact calls, their order and their
// absence without a running scheduler.
class RecordingScheduler : public PresetScheduler {
 public:
  // Writes a line such as "add Extra 1@2027-01-01T10:00:00Z". Schedules is a map ordered by server
  // number, so several servers come out in a fixed order. The line is recorded before the refusal
  // is looked at, so a refused call shows up in the list too.
  Status AddToSchedule(const Context&, const Preset& p) override {
    std::string line = "add " + p.Name;
    for (const auto& [server, s] : p.Schedules) line += fmt::format(" {}@{}", server, s.ScheduledTime.RFC3339());
    calls.push_back(line);
    if (refuse) return Unexpected(refuse);
    return Ok();
  }
  // The server number is written as given; the tests expect -1 when a preset is taken off every
  // server.
  void RemoveFromSchedule(const Context&, const std::string& id, int server) override {
    calls.push_back(fmt::format("remove {} {}", id, server));
  }
  std::vector<std::string> calls;
  // While this holds an error, AddToSchedule returns it; a default-constructed Error lets the
  // calls succeed.
  Error refuse;
};

// The index on disk, failing its writes when told to.
class FlakyIndex : public search::Index {
 public:
  explicit FlakyIndex(std::string folder) : inner_(search::NewSearchIndex(std::move(folder), "presets")) {}
  const std::string& Name() const override { return inner_->Name(); }
  Status Init(search::IndexableDataSource& s) override { return inner_->Init(s); }
  Status Rebuild() override { return inner_->Rebuild(); }
  // Fails before the inner index is touched, so what was indexed earlier stays as it was.
  // Searches, Init and Rebuild pass through whatever the flag says.
  Status IndexItem(const search::IndexableItem& item) override {
    if (fail) return Unexpected(Error::New("index: disk full"));
    return inner_->IndexItem(item);
  }
  Status DeIndexItem(const std::string& id) override {
    if (fail) return Unexpected(Error::New("index: disk full"));
    return inner_->DeIndexItem(id);
  }
  Expected<search::SearchResult> Search(const Context& ctx, std::string_view q, int64_t from, int64_t size,
                                        std::string_view sort, std::string_view def) override {
    return inner_->Search(ctx, q, from, size, sort, def);
  }
  // Notes the folder without telling the inner index, so files a test writes straight into the
  // preset folder do not reach the index by way of a watch.
  Status WatchFolder(const std::string& f) override {
    watched.push_back(f);
    return Ok();
  }
  Status UnwatchFolder(const std::string& f) override { return inner_->UnwatchFolder(f); }
  Expected<uint64_t> CountItems() override { return inner_->CountItems(); }
  Status Close() override { return inner_->Close(); }
  bool fail = false;
  std::vector<std::string> watched;

 private:
  std::shared_ptr<search::Index> inner_;
};

class PresetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kRegistered;
    dir_ = fixture::NewTempDir("presets");
    fixture::UseSessionStore("presets-test-key-presets-test-key");
    game_ = std::make_shared<PTGame>();
    Open();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new store and manager over the same data directory, as after a restart.
  void Open() {
    StoreGame sg;
    // The callback holds its own reference to the game, so it stays usable for as long as the
    // store keeps it.
    sg.DefaultPresetData = [game = game_] { return RecordOf(game->DefaultPreset().Data.get()); };
    store_ = NewManagerStore(dir_, sg, 0);
    scheduler_ = std::make_shared<RecordingScheduler>();
    presets_.reset();  // the last manager's index lets go of the folder first
    // The fixture shares the index with the manager, so dropping the manager alone would not
    // destroy it. Assigning the new index directly would not do either, because make_shared would
    // build it on the folder before the old one was released.
    index_.reset();
    // The index lives in a subfolder of the data directory: it survives a call of Open, and a test
    // can delete it alone to force a new one.
    index_ = std::make_shared<FlakyIndex>((fs::path(dir_) / "index").string());
    presets_ = std::make_shared<PresetManager>(store_, game_, scheduler_, index_);
    // A fatal assertion leaves only the function it stands in, so when a test calls Open itself, a
    // failure here is reported but the test body runs on.
    ASSERT_TRUE(presets_->Init());
  }

  // Saves through the same form parsing a browser's post would meet. An empty id creates a preset,
  // a given one edits it, and a non-nil championship makes it a championship event.
  Expected<Preset> Post(const std::string& body, std::string_view id = "", const Uuid& championship = Uuid()) {
    httpd::Request r = httprouter::NewRequest("POST", "/presets/new");
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    r.ctx = ctx_;
    httprouter::Recorder w;
    return presets_->SavePreset(r, w, id, championship);
  }

  // Saves an event preset through the manager, then sets its update time to 12:minute on a fixed
  // day. The change callback runs before the first save, so it can set fields that decide how the
  // preset is stored, such as ChampionshipID.
  Preset Stored(std::string name, int minute, std::function<void(Preset&)> change = {}) {
    Preset p = NewPreset(std::move(name));
    p.Data = record::Any::Of(PTEvent{});
    if (change) change(p);
    EXPECT_TRUE(presets_->UpsertPreset(ctx_, p));
    // Stored with a fixed update time, so lists have a known order.
    p.Updated = Time::Date(2026, 1, 1, 12, minute, 0, 0, Location::UTC());
    // Encoding the file directly keeps the update time just set, rather than going through another
    // manager save.
    EXPECT_TRUE(store_->EncodeFile(ctx_, "presets/" + p.ID.String() + ".json", p));
    // The item indexed by the first save carries the earlier update time, so it is indexed again
    // under the same ID. Championship events are skipped here because the manager keeps them out
    // of the index, and adding them would spoil the list tests.
    if (p.ChampionshipID.IsNil()) {
      EXPECT_TRUE(index_->IndexItem({p.IndexID(), p.GetDecorated()}));
    }
    return p;
  }

  // A missing folder counts as no files, which is the case before the first preset is stored. The
  // order is that of the directory iteration, not sorted.
  std::vector<std::string> FileNames() {
    std::vector<std::string> out;
    if (fs::exists(dir_ + "/presets")) {
      for (const auto& e : fs::directory_iterator(dir_ + "/presets")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::vector<std::string> Listed(std::string_view query = "") {
    auto page = presets_->SearchPresets(ctx_, 0, query, "");
    std::vector<std::string> out;
    // The error is returned as a list entry, so a failed search shows its message in the
    // comparison instead of passing for an empty list.
    if (!page) return {"error: " + page.error().Message()};
    for (const Preset& p : page->Presets) out.push_back(p.Name);
    return out;
  }

  std::string dir_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  std::shared_ptr<PTGame> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<RecordingScheduler> scheduler_;
  std::shared_ptr<FlakyIndex> index_;
  // Members are destroyed in reverse order of declaration, so the manager goes before the index,
  // scheduler, store and game it was built with.
  std::shared_ptr<PresetManager> presets_;
};

TEST_F(PresetsTest, NamingOnCreateAndEdit) {
  auto existing = Post("Name=Kept&Track=monza");
  ASSERT_TRUE(existing);
  struct Case {
    const char* name;
    const char* body;
    bool edit;
    std::string want;
  };
  // The edit rows work on the same preset one after the other, so their order matters to the check
  // on the track after the loop. In a form body "+" stands for a blank, so "New+Preset" arrives as
  // "New Preset".
  for (const Case& c : std::vector<Case>{
           {"new, empty name", "Name=&Track=spa", false, "Race at spa"},
           {"new, no name at all", "Track=spa", false, "Race at spa"},
           {"new, New Preset", "Name=New+Preset&Track=imola", false, "Race at imola"},
           {"new, own name", "Name=Mine&Track=imola", false, "Mine"},
           {"edit, empty name", "Name=&Track=spa", true, ""},
           {"edit, New Preset", "Name=New+Preset", true, "New Preset"},
       }) {
    auto p = Post(c.body, c.edit ? existing->ID.String() : "");
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->Name, c.want) << c.name;
    auto stored = store_->FindPresetByID(p->ID.String());
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->Name, c.want) << c.name;
    ASSERT_NE(stored->Data.Get<PTEvent>(), nullptr) << c.name;
    // Compares two booleans: an edit must keep the ID of the existing preset, and a creation must
    // get a different one.
    EXPECT_EQ(c.edit, p->ID == existing->ID) << c.name;
  }
  // The last row posts no Track, so "spa" from the row before it must still be there: an edit
  // keeps event fields the form leaves out.
  EXPECT_EQ(store_->FindPresetByID(existing->ID.String())->Data.Get<PTEvent>()->Track, "spa");
}

TEST_F(PresetsTest, ScheduleRows) {
  logging::Capture log;
  Uuid championship = Uuid::NewV4();
  // Left empty on a UTC host, where a rule starts with "DTSTART:...Z" and names no zone; the check
  // on the zone name at the end is then skipped.
  std::string host_zone = Location::Local().IsUTC() ? "" : Location::Local().ZoneName();
  struct Row {
    std::string server, zone, date, time, rule;
  };
  // The form sends parallel lists in which the n-th value of each key belongs to the n-th row, so
  // an empty field still has to be sent to hold its place. Turning rule_list off leaves that key
  // out altogether, unlike sending empty rules. Values go in unescaped and so must not contain "&"
  // or "+".
  auto body = [](const std::vector<Row>& rows, bool rule_list = true) {
    std::string b = fmt::format("Name=S&PresetScheduleEnabled=1&NumServers={}", rows.size());
    for (const Row& r : rows) {
      b += "&PresetScheduledServerID=" + r.server + "&PresetScheduledTimezone=" + r.zone +
           "&PresetScheduledDate=" + r.date + "&PresetScheduledTime=" + r.time;
      if (rule_list) b += "&PresetRecurrenceRule=" + r.rule;
    }
    return b;
  };
  struct Want {
    int server;
    std::string time;  // RFC 3339
    std::string rule;  // RecurrenceRule
  };
  struct Case {
    const char* name;
    std::string body;
    Uuid championship;
    std::vector<Want> want;
  };
  // Rows missing a date or a time are dropped, so the first case keeps server 2 alone. London is
  // an hour ahead of UTC in July, hence +01:00 for the same 09:15. A UTC start is written with a
  // trailing Z, any other with its TZID and the local time.
  for (const Case& c : std::vector<Case>{
           {"date without time, time without date",
            body({{"0", "", "2027-01-04", "", ""}, {"1", "", "", "10:00", ""}, {"2", "", "2027-01-04", "10:00", ""}}),
            Uuid(),
            {{2, "2027-01-04T10:00:00Z", ""}}},
           {"empty zone is UTC, a named one its own", body({{"0", "", "2027-07-01", "09:15", ""}, {"1", "Europe/London", "2027-07-01", "09:15", ""}}),
            Uuid(),
            {{0, "2027-07-01T09:15:00Z", ""}, {1, "2027-07-01T09:15:00+01:00", ""}}},
           {"a server twice keeps the later row",
            body({{"3", "", "2027-01-04", "10:00", ""}, {"3", "", "2027-02-04", "11:00", ""}}),
            Uuid(),
            {{3, "2027-02-04T11:00:00Z", ""}}},
           {"the rule of a UTC start", body({{"0", "", "2027-01-04", "10:00", "FREQ=WEEKLY;BYDAY=MO"}}), Uuid(),
            {{0, "2027-01-04T10:00:00Z", "DTSTART:20270104T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO"}}},
           {"the rule of a London start with UNTIL",
            body({{"1", "Europe/London", "2027-07-15", "18:30", "FREQ=DAILY;UNTIL=20270801T000000Z"}}), Uuid(),
            {{1, "2027-07-15T18:30:00+01:00",
              "DTSTART;TZID=Europe/London:20270715T183000\nRRULE:FREQ=DAILY;UNTIL=20270801T000000Z"}}},
           {"a championship event's rule is ignored",
            body({{"0", "", "2027-01-04", "10:00", "FREQ=WEEKLY;BYDAY=MO"}}), championship,
            {{0, "2027-01-04T10:00:00Z", ""}}},
           {"no rule list", body({{"0", "", "2027-01-04", "10:00", ""}}, false), Uuid(),
            {{0, "2027-01-04T10:00:00Z", ""}}},
       }) {
    auto p = Post(c.body, "", c.championship);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    auto stored = store_->FindPresetByID(p->ID.String());
    ASSERT_TRUE(stored) << c.name;
    std::vector<int> servers;
    for (const auto& [id, s] : stored->Schedules) servers.push_back(id);
    // Checking the count first catches schedules that should have been dropped or merged, which
    // the loop over the wanted ones would miss.
    ASSERT_EQ(stored->Schedules.size(), c.want.size()) << c.name;
    for (const Want& w : c.want) {
      // Has to be fatal, since at() below throws for a server that is not there.
      ASSERT_TRUE(stored->Schedules.count(w.server)) << c.name << " server " << w.server;
      const PresetSchedule& s = stored->Schedules.at(w.server);
      EXPECT_EQ(s.ScheduledTime.RFC3339(), w.time) << c.name;
      EXPECT_EQ(s.InitialScheduledTime, s.ScheduledTime) << c.name;
      EXPECT_EQ(s.RecurrenceRule, w.rule) << c.name;
      EXPECT_EQ(s.RecurrenceEnabled, !w.rule.empty()) << c.name;
      EXPECT_EQ(s.RecurrenceRuleBase.empty(), w.rule.empty()) << c.name;
    }
    EXPECT_TRUE(stored->ScheduleEnabled);
    // Tests for a prefix, since the servers and times follow the name in the recorded line.
    EXPECT_EQ(scheduler_->calls.back().rfind("add S", 0), 0u) << c.name;
  }

  // An unknown zone falls back to the host's, with one error line.
  auto p = Post(body({{"0", "Nowhere/Atlantis", "2027-01-04", "10:00", "FREQ=DAILY;COUNT=2"}}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(log.Count("Error loading timezone for: Nowhere/Atlantis, using server local timezone instead."), 1u);
  const PresetSchedule& s = p->Schedules.at(0);
  // The posted 10:00 is read as host time, so the expected value is built in the local zone and
  // holds on any machine.
  EXPECT_EQ(s.ScheduledTime, Time::Date(2027, 1, 4, 10, 0, 0, 0, Location::Local()));
  if (!host_zone.empty()) {
    EXPECT_EQ(s.RecurrenceRule, "DTSTART;TZID=" + host_zone + ":20270104T100000\nRRULE:FREQ=DAILY;COUNT=2");
  }

  // Scheduling off takes the preset off every server.
  auto off = Post("Name=Off&NumServers=0");
  ASSERT_TRUE(off);
  EXPECT_EQ(scheduler_->calls.back(), "remove " + off->ID.String() + " -1");
}

// A post that cannot be read, or that the scheduler refuses, stores nothing.
TEST_F(PresetsTest, FailedSavesStoreNothing) {
  // Two servers with two times but one date. Callers append the second date, so rows("") is the
  // list that is too short, and the other cases give server 1 the faulty value while server 0
  // stays valid.
  auto rows = [](const std::string& extra) {
    return "Name=Bad&PresetScheduleEnabled=1&NumServers=2&PresetScheduledServerID=0&PresetScheduledServerID=1"
           "&PresetScheduledTimezone=&PresetScheduledTimezone=&PresetScheduledDate=2027-01-04"
           "&PresetScheduledTime=10:00&PresetScheduledTime=11:00" + extra;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error_has;
  };
  // 30 February does not exist, so that date fails to parse. In the rule case the first rule is
  // empty and the second, decoded from "%3D", is "FREQ=NEVER", which is no known frequency.
  for (const Case& c : std::vector<Case>{
           {"lists shorter than NumServers", rows(""), "PresetScheduledDate has 1 of 2 values"},
           {"bad time", rows("&PresetScheduledDate=2027-02-30"), "cannot parse schedule time"},
           {"bad rule", rows("&PresetScheduledDate=2027-02-03&PresetRecurrenceRule=&PresetRecurrenceRule=FREQ%3DNEVER"),
            "cannot read recurrence rule"},
           {"bad server ID", "Name=Bad&NumServers=1&PresetScheduledServerID=x&PresetScheduledTimezone=&"
                             "PresetScheduledDate=2027-01-04&PresetScheduledTime=10:00",
            "schedule server ID"},
           {"bad event value", "Name=Bad&Laps=many", ""},
       }) {
    scheduler_->calls.clear();
    auto p = Post(c.body);
    ASSERT_FALSE(p) << c.name;
    // An empty error_has is found in every message, so the last row demands a failure without
    // fixing its wording.
    EXPECT_NE(p.error().Message().find(c.error_has), std::string::npos) << c.name << ": " << p.error().Message();
    // Nothing has been saved earlier in this test, so the folder must stay empty, including the
    // preset whose first schedule row was valid.
    EXPECT_TRUE(FileNames().empty()) << c.name;
    EXPECT_TRUE(scheduler_->calls.empty()) << c.name;
  }
  EXPECT_TRUE(Post(rows("")).error().Is(ErrScheduleValuesMissing));

  scheduler_->refuse = Error::New("orvalo: scheduled time cannot be in the past");
  // The form is complete and valid this time, so the error can come only from the scheduler, and
  // the preset must not be left on disk.
  auto p = Post(rows("&PresetScheduledDate=2027-02-03"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(scheduler_->refuse));
  EXPECT_TRUE(FileNames().empty());
}

TEST_F(PresetsTest, Pages) {
  struct Case {
    int presets;
    std::vector<int> served;  // pages that exist, with their number of presets
    std::vector<size_t> sizes;
    int missing;              // the first page that does not
  };
  // A page holds 25 presets, and in these rows the last page served is presets / 25 in whole
  // division: 50 gives 2, so page 2 is served empty and page 3 is refused; 10 and 0 both give 0.
  // Page 0 therefore exists even without presets.
  for (const Case& c : std::vector<Case>{{50, {0, 1, 2}, {25, 25, 0}, 3}, {10, {0}, {10}, 1}, {0, {0}, {0}, 1}}) {
    // Each row starts from an empty data directory; Open must follow, as the store and index of
    // the row before belong to the removed files.
    fs::remove_all(dir_);
    Open();
    for (int i = 0; i < c.presets; ++i) Stored(fmt::format("P{}", i), 0);
    for (size_t i = 0; i < c.served.size(); ++i) {
      auto page = presets_->SearchPresets(ctx_, c.served[i], "", "");
      ASSERT_TRUE(page) << c.presets << " page " << c.served[i];
      EXPECT_EQ(page->Presets.size(), c.sizes[i]) << c.presets << " page " << c.served[i];
      // Rounds up: 50 presets make 74 / 25 = 2 page links, 10 make 34 / 25 = 1, and none make 0,
      // although page 0 is still served.
      EXPECT_EQ(page->Pages.size(), static_cast<size_t>((c.presets + 24) / 25));
      EXPECT_EQ(page->Result.Total, static_cast<uint64_t>(c.presets));
    }
    EXPECT_TRUE(presets_->SearchPresets(ctx_, c.missing, "", "").error().Is(ErrPresetPageNotFound)) << c.presets;
    EXPECT_TRUE(presets_->SearchPresets(ctx_, -1, "", "").error().Is(ErrPresetPageNotFound)) << c.presets;
  }
}

// The index stays on disk across a restart; deleted, it is made again from the
// store: newest first, without the default preset and championship events.
TEST_F(PresetsTest, ListsSurviveARestart) {
  // The minutes differ from the order of saving, so a list in order of insertion would fail the
  // newest-first check.
  Stored("Old Monza", 1);
  Stored("New Spa", 3);
  Stored("Mid monza", 2);
  Stored("Championship event", 4, [](Preset& p) { p.ChampionshipID = Uuid::NewV4(); });
  Preset def = NewPreset("Default Preset");
  def.ID = Uuid();
  // Goes to the store directly, past the manager, so the default preset could enter the list only
  // when the index is made again.
  ASSERT_TRUE(store_->UpsertPreset(ctx_, def));
  // The first pass reopens the index found on disk, the second deletes it so that it has to be
  // filled from the stored presets; both must give the same lists.
  for (bool remove : {false, true}) {
    if (remove) fs::remove_all(dir_ + "/index");
    Open();
    // Open makes a new FlakyIndex, so one entry here means that Init asked for the watch once.
    EXPECT_EQ(index_->watched, std::vector<std::string>{dir_ + "/presets"});
    EXPECT_EQ(Listed(), (std::vector<std::string>{"New Spa", "Mid monza", "Old Monza"})) << remove;
    EXPECT_EQ(Listed("MONZA"), (std::vector<std::string>{"Mid monza", "Old Monza"})) << remove;
  }
}

TEST_F(PresetsTest, Imports) {
  Preset p = NewPreset("Imported");
  p.Data = record::Any::Of(PTEvent{});
  p.Created = Time::Date(2025, 5, 1, 8, 0, 0, 0, Location::UTC());
  p.Starred = true;
  std::string file = record::Encode(p).value();
  // The ID comes from the file, so importing it twice overwrites one preset rather than making a
  // second.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(presets_->ImportPreset(ctx_, file));
  EXPECT_EQ(FileNames(), std::vector<std::string>{p.ID.String() + ".json"});
  auto got = store_->FindPresetByID(p.ID.String());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Created, p.Created);
  EXPECT_TRUE(got->Starred);
  EXPECT_EQ(Listed(), std::vector<std::string>{"Imported"});
  EXPECT_TRUE(scheduler_->calls.empty());  // not scheduled

  // Stored as it came: keys of the game data that the event does not know stay.
  std::string extra = R"({"ID":"6b7e6f55-8a39-4d6e-a6b4-3d5b3f2c8e11","Name":"Extra","Data":{"Track":"x","Pit":2},)"
                      R"("ScheduleEnabled":true,"Schedules":{"1":{"ScheduledTime":"2027-01-01T10:00:00Z"}}})";
  ASSERT_TRUE(presets_->ImportPreset(ctx_, extra));
  EXPECT_NE(fixture::ReadFile(dir_ + "/presets/6b7e6f55-8a39-4d6e-a6b4-3d5b3f2c8e11.json").find(R"("Pit":2)"),
            std::string::npos);
  // The list is compared whole, which also shows that the two imports of the unscheduled preset
  // added no call.
  EXPECT_EQ(scheduler_->calls, std::vector<std::string>{"add Extra 1@2027-01-01T10:00:00Z"});

  struct Case {
    const char* name;
    std::string json;
    const Error* is;  // the error it gives, when a fixed one
  };
  // The row with undecodable data has its schedule enabled, so scheduling it before the data is
  // checked would show in the recorded calls.
  for (const Case& c : std::vector<Case>{
           {"nil ID", R"({"ID":"00000000-0000-0000-0000-000000000000","Name":"Zero","Data":{}})", &ErrInvalidPreset},
           {"no ID", R"({"Name":"None"})", &ErrInvalidPreset},
           {"data that does not decode into the event",
            R"({"ID":"0d9a4f7e-2b8c-4e4f-9d1a-5c6b7a8e9f10","Name":"Wrong","Data":{"Laps":"many"},)"
            R"("ScheduleEnabled":true,"Schedules":{"0":{"ScheduledTime":"2027-01-01T10:00:00Z"}}})",
            nullptr},
           {"not JSON", "{", nullptr},
       }) {
    scheduler_->calls.clear();
    // Earlier imports have left files behind, so the folder is compared with its state before the
    // failed import instead of with an empty list.
    auto files = FileNames();
    Status st = presets_->ImportPreset(ctx_, c.json);
    ASSERT_FALSE(st) << c.name;
    if (c.is) {
      EXPECT_TRUE(st.error().Is(*c.is)) << c.name << ": " << st.error().Message();
    }
    EXPECT_EQ(FileNames(), files) << c.name;
    EXPECT_TRUE(scheduler_->calls.empty()) << c.name;
  }
}

TEST_F(PresetsTest, DeleteStarAndClone) {
  Preset p = Stored("Gone Monza", 1);
  EXPECT_EQ(Listed("monza"), std::vector<std::string>{"Gone Monza"});

  ASSERT_TRUE(presets_->ToggleStarPreset(ctx_, p.ID.String()));
  EXPECT_TRUE(store_->FindPresetByID(p.ID.String())->Starred);

  auto clone = presets_->ClonePreset(*store_->FindPresetByID(p.ID.String()));
  ASSERT_TRUE(clone);
  // A clone keeps the ID, which is also the file name, so saving it unchanged writes to the
  // original's file; a separate copy needs an ID of its own.
  EXPECT_EQ(clone->ID, p.ID);
  EXPECT_TRUE(clone->Starred);
  ASSERT_NE(clone->Data.Get<PTEvent>(), nullptr);

  ASSERT_TRUE(presets_->DeletePreset(ctx_, p.ID.String()));
  EXPECT_EQ(scheduler_->calls.back(), "remove " + p.ID.String() + " -1");
  EXPECT_EQ(Listed("monza"), std::vector<std::string>{});
  EXPECT_TRUE(store_->FindPresetByID(p.ID.String()).error().Is(ErrPresetDeleted));
  Preset raw;
  // Deletion is soft: the file stays with its Deleted time set. It is decoded directly because
  // FindPresetByID answers with ErrPresetDeleted for it.
  ASSERT_TRUE(store_->DecodeFile("presets/" + p.ID.String() + ".json", raw));
  EXPECT_FALSE(raw.Deleted.IsZero());

  EXPECT_TRUE(presets_->ToggleStarPreset(ctx_, p.ID.String()).error().Is(ErrPresetDeleted));
  EXPECT_TRUE(presets_->DeletePreset(ctx_, p.ID.String()).error().Is(ErrPresetDeleted));
  // An ID that was never stored gives a different error from a deleted one, so callers can tell
  // the two apart.
  EXPECT_TRUE(presets_->ToggleStarPreset(ctx_, Uuid::NewV4().String()).error().Is(ErrPresetNotFound));
}

TEST_F(PresetsTest, AnIndexErrorStoresNothing) {
  Preset p = Stored("Kept", 1);
  // Set after Stored, which itself has to write to the index.
  index_->fail = true;
  Preset q = NewPreset("New");
  EXPECT_FALSE(presets_->UpsertPreset(ctx_, q));
  EXPECT_FALSE(Post("Name=Posted"));
  EXPECT_FALSE(presets_->DeletePreset(ctx_, p.ID.String()));
  // The one file left is that of "Kept": neither the upsert nor the post wrote anything, which
  // requires the index to be updated before the store. The next check shows that the failed delete
  // did not mark it deleted.
  EXPECT_EQ(FileNames(), std::vector<std::string>{p.ID.String() + ".json"});
  EXPECT_TRUE(store_->FindPresetByID(p.ID.String()));
  // Championship events and the default preset are never indexed.
  Preset event = NewPreset("Event");
  // The index still fails at this point, so success here and for the nil ID below proves that
  // neither save writes to it.
  event.ChampionshipID = Uuid::NewV4();
  EXPECT_TRUE(presets_->UpsertPreset(ctx_, event));
  Preset def = NewPreset("Default");
  def.ID = Uuid();
  EXPECT_TRUE(presets_->UpsertPreset(ctx_, def));
}

TEST_F(PresetsTest, EntrantsAreRememberedWithoutOverwriting) {
  AutoFillEntrant known;
  known.Name = "Known Name";
  known.SteamID = "76561198000000001";
  ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, known, false));
  Preset p = NewPreset("With entrants");
  PTEvent e;
  // One entrant reuses the known SteamID under another name, one is new and one has no SteamID.
  // Two are remembered in the end: the known one with its old name, and the new one.
  e.Entrants = {{"Renamed", "76561198000000001", "A"}, {"New", "76561198000000002", "B"}, {"No ID", "", "C"}};
  p.Data = record::Any::Of(e);
  ASSERT_TRUE(presets_->UpsertPreset(ctx_, p));
  auto all = store_->ListAutoFillEntrants().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "Known Name");
  EXPECT_EQ(all[1].Name, "New");
  EXPECT_EQ(all[1].Team, "B");

  // A failing entrant save is logged; the preset is saved all the same.
  logging::Capture log;
  fs::remove_all(dir_ + "/autofill_entrants");
  // A plain file where the folder should be makes saving an entrant fail. The temporary stream is
  // closed at the end of the statement, so the file is in place before the upsert.
  std::ofstream(dir_ + "/autofill_entrants") << "not a folder";
  e.Entrants = {{"Other", "76561198000000003", ""}};
  Preset q = NewPreset("Saved anyway");
  q.Data = record::Any::Of(e);
  ASSERT_TRUE(presets_->UpsertPreset(ctx_, q));
  EXPECT_TRUE(store_->FindPresetByID(q.ID.String()));
  EXPECT_EQ(log.Count("Could not save entrant for autofill"), 1u);
}

// A stored preset that does not decode is logged and left out, never a crash.
TEST_F(PresetsTest, BrokenStoredPresetsAreLeftOut) {
  Preset good = Stored("Good", 2);
  Preset broken = Stored("Broken", 3);
  // Replaces the file behind the manager's back, so the index still lists the preset while its
  // Laps no longer decodes into an int.
  std::ofstream(dir_ + "/presets/" + broken.ID.String() + ".json")
      << R"({"ID":")" + broken.ID.String() + R"(","Name":"Broken","Data":{"Laps":"many"}})" << "\n";
  logging::Capture log;
  EXPECT_EQ(Listed(), std::vector<std::string>{"Good"});  // still indexed, not loadable
  EXPECT_TRUE(log.Has("could not load preset: " + broken.ID.String()));
  fs::remove_all(dir_ + "/index");  // made again from the store, without it
  Open();
  EXPECT_EQ(Listed(), std::vector<std::string>{"Good"});
  // Filling the new index skips the broken preset with a log line of its own, and Init still
  // succeeds.
  EXPECT_TRUE(log.Has("couldn't find preset (" + broken.ID.String() + "), skipping"));
}

TEST_F(PresetsTest, DefaultPresetData) {
  // With no default preset stored, the data comes from the game, whose event has the track "ring".
  EXPECT_EQ(presets_->LoadDefaultPresetData().Get<PTEvent>()->Track, "ring");
  Preset def = NewPreset("Default Preset");
  def.ID = Uuid();
  PTEvent e;
  e.Track = "home";
  def.Data = record::Any::Of(e);
  ASSERT_TRUE(presets_->UpsertPreset(ctx_, def));
  EXPECT_EQ(presets_->LoadDefaultPresetData().Get<PTEvent>()->Track, "home");
  // The default preset is now stored but must stay out of the list, as it is not indexed.
  EXPECT_EQ(Listed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvalo
