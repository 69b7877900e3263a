/*
 * Exercises the store against real files in a test directory, with a fake game bridge whose
 * switches turn entry lists and sign-ups on or off. Most tests save a championship, disturb a
 * file, a preset or a bridge switch, then load again and check what was repaired, dropped or
 * refused. Audit entries, captured logs and raw file text confirm effects that the returned
 * objects do not show.
 */
#include "pkg/championships/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"
#include "pkg/championships/fixture_test.h"
#include "pkg/logging/testing.h"

namespace orvalo::championships {
namespace {

namespace fs = std::filesystem;
using fakechampionships::FakeEntryList;

// Adds file paths, a ready-made championship and an acting user to the shared store fixture, which
// supplies the directory, manager, bridge and store.
class ChampionshipStoreTest : public fixture::StoreTest {
 protected:
  std::string PresetFile(const Uuid& id) const { return dir_ + "/presets/" + id.String() + ".json"; }
  std::string File(const Championship& c) const { return dir_ + "/championships/" + c.ID.String() + ".json"; }
  // A saved championship of two events of one race each.
  Championship Saved(std::string name = "Series") {
    Championship c = NewChampionship();
    c.Name = std::move(name);
    c.EntryList = bridge_->NewEntryList();
    // Only this first event is built with the {true} argument; the load test looks for results in
    // its session.
    c.AddEvent(fixture::Event({"Race"}, {true}));
    c.AddEvent(fixture::Event({"Race"}));
    EXPECT_TRUE(store_->UpsertChampionship(ctx_, c));
    return c;
  }

  // Saves and deletions go through this context, so their audit entries have an actor.
  Context ctx_ = audit::WithActor(Context::Background(), "u1", "alice", false);
};

TEST_F(ChampionshipStoreTest, SavedAndLoadedWithItsPresets) {
  Championship c = Saved();
  auto preset = manager_->FindPresetByID((*c.Events)[0].ID.String());
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->ChampionshipName, "Series") << "the save names the championship in its presets";
  EXPECT_FALSE(c.Updated.IsZero());

  // Zeroed so that the count below covers this one load: two events, two override calls.
  bridge_->overrides_applied = 0;
  auto back = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(Items(back->Events).size(), 2u);
  ASSERT_TRUE((*back->Events)[0].Preset);
  EXPECT_EQ((*back->Events)[0].Preset->ID, (*c.Events)[0].ID);
  EXPECT_EQ(bridge_->overrides_applied, 2);
  EXPECT_TRUE((*back->Events)[0].Sessions->at(0).Results.has_value());
  EXPECT_NE(PartAs<FakeEntryList>(back->EntryList), nullptr);
  EXPECT_NE(PartAs<fakechampionships::FakeRegistrationFormOptions>(back->RegistrationForm.GameRegistrationFormOptions),
            nullptr);
  // The newest audit entry comes first. The championship is written after its two presets, so its
  // own entry is at the front.
  EXPECT_EQ(orvalo::fixture::AuditActions(*manager_).front(), "Save championship -> championships/" + c.ID.String() + ".json");
}

TEST_F(ChampionshipStoreTest, IDsThatAreNotCanonicalAreNotFound) {
  Championship c = Saved();
  std::string upper = c.ID.String();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Four ways to miss: the upper-case spelling of a stored ID, a path leading out of the folder,
  // an empty string, and a well-formed ID that was never saved.
  for (const std::string& id : {upper, std::string("../meta/manager_versions"), std::string(""),
                                Uuid::NewV4().String()}) {
    auto r = store_->FindChampionshipByID(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(ErrChampionshipNotFound)) << id;
  }
}

TEST_F(ChampionshipStoreTest, AnEventWhosePresetIsGoneIsDroppedUntilTheNextSave) {
  struct Case {
    std::string name;
    std::function<void(const Uuid&)> lose;
  };
  // Both cases must end in one of the two preset errors that Complete treats as an orphan; any
  // other error would fail the load instead of dropping the event.
  const std::vector<Case> cases = {
      {"file removed", [&](const Uuid& id) { fs::remove(PresetFile(id)); }},
      {"preset deleted", [&](const Uuid& id) { ASSERT_TRUE(manager_->DeletePreset(ctx_, id.String())); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = Saved();
    Uuid second = (*c.Events)[1].ID;
    tc.lose(second);
    // The orphan message is logged at debug level, so the capture has to be opened that low.
    logging::Capture log(logging::Level::kDebug);
    auto back = store_->FindChampionshipByID(c.ID.String());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(Items(back->Events).size(), 1u);
    EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Found orphaned Championship Event. Expected preset with ID: " +
                                                    second.String() + ", but it could not be found"));
    EXPECT_TRUE(orvalo::fixture::Has(orvalo::fixture::ReadFile(File(c)), second.String())) << "kept until saved";
    // The loaded copy holds one event, so writing it back is what removes the second ID from the
    // file.
    ASSERT_TRUE(store_->UpsertChampionship(ctx_, *back));
    EXPECT_FALSE(orvalo::fixture::Has(orvalo::fixture::ReadFile(File(c)), second.String()));
  }
}

TEST_F(ChampionshipStoreTest, APresetThatDoesNotReadFailsTheLoad) {
  Championship c = Saved();
  Uuid second = (*c.Events)[1].ID;
  // Cut-off JSON leaves the preset present but unreadable. The load must fail here, because
  // dropping the event would let the next save erase it.
  std::ofstream(PresetFile(second), std::ios::trunc) << "{\"ID\": 12";
  auto back = store_->FindChampionshipByID(c.ID.String());
  ASSERT_FALSE(back);
  // The championship itself exists, so the error must not pass for a missing record.
  EXPECT_FALSE(back.error().Is(ErrChampionshipNotFound));
  EXPECT_TRUE(orvalo::fixture::Has(orvalo::fixture::ReadFile(File(c)), second.String()));
}

TEST_F(ChampionshipStoreTest, TheGamesPartsAreRepaired) {
  FakeEntryList l;
  // One entrant in the stored list lets the last check tell a fresh, empty list from the saved
  // one.
  l.Entrants.push_back({"Ann", "1", "", "", -1});
  Championship c = NewChampionship();
  c.EntryList = record::Any::Of(l);
  ASSERT_TRUE(store_->UpsertChampionship(ctx_, c));

  // Loading with entry lists switched off swaps the list in memory only; the file still holds the
  // original, which the text edit below relies on.
  bridge_->entry_lists = false;
  auto without = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(without);
  EXPECT_NE(PartAs<NoEntryList>(without->EntryList), nullptr);
  EXPECT_TRUE(without->EntryList.ref().type().fields.empty());

  // A record stored without an entry list gets a new one of the game's.
  bridge_->entry_lists = true;
  std::string text = orvalo::fixture::ReadFile(File(c));
  size_t at = text.find("\"EntryList\":{");
  size_t end = text.find("},\"RegistrationForm\"", at);
  // Covers both searches: if the first finds nothing, the second starts at npos and finds nothing
  // either.
  ASSERT_NE(end, std::string::npos);
  // end is the index of the closing brace, so adding 1 includes it and leaves the comma. For an
  // empty list at position 0, the brace is at 13 and 14 characters are replaced.
  text.replace(at, end + 1 - at, "\"EntryList\":null");
  std::ofstream(File(c), std::ios::trunc) << text;
  auto repaired = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(repaired) << repaired.error().Message();
  auto* list = PartAs<FakeEntryList>(repaired->EntryList);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Entrants.empty());
}

TEST_F(ChampionshipStoreTest, ListingLeavesOutDeletedAndBrokenRecords) {
  // Saved in this order so that the update times run from older to newer, the reverse of the order
  // expected from the listing.
  Championship older = Saved("Older");
  Championship newer = Saved("Newer");
  Championship gone = Saved("Gone");
  ASSERT_TRUE(store_->DeleteChampionship(ctx_, gone));
  EXPECT_EQ(orvalo::fixture::AuditActions(*manager_).front(),
            "Delete championship -> championships/" + gone.ID.String() + ".json");
  // A valid file name with unreadable content makes a fourth record, of which the listing should
  // return two.
  std::ofstream(dir_ + "/championships/" + Uuid::NewV4().String() + ".json") << "not json";

  auto list = store_->ListChampionships();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Newer");
  EXPECT_EQ((*list)[1].Name, "Older");

  // Lookup by ID still returns a deleted record, unlike the listing, and its events stay in it
  // without presets.
  auto deleted = store_->FindChampionshipByID(gone.ID.String());
  ASSERT_TRUE(deleted) << "found as stored";
  EXPECT_TRUE(deleted->IsDeleted());
  EXPECT_FALSE((*deleted->Events)[0].Preset) << "no presets for a deleted one";

  // One whose overrides fail is left out too.
  bridge_->override_error = Error::New("boom");
  // Overrides run for each event, so both remaining championships fail to complete. The listing
  // still succeeds and is empty, while a lookup by ID reports the failure.
  EXPECT_TRUE(store_->ListChampionships()->empty());
  EXPECT_FALSE(store_->FindChampionshipByID(older.ID.String()));
}

TEST_F(ChampionshipStoreTest, EmptyStore) {
  auto list = store_->ListChampionships();
  // Having nothing stored is a successful, empty result rather than an error.
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST_F(ChampionshipStoreTest, EventsWithoutPresetAreNotSaved) {
  Championship c = NewChampionship();
  c.Inactive = true;
  c.AddEvent(fixture::Event({"Race"}));
  // This event has an ID but no preset, so the save warns about it and moves on to write the
  // record.
  ChampionshipEvent bare;
  bare.ID = Uuid::NewV4();
  c.AddEvent(bare);
  logging::Capture log;
  ASSERT_TRUE(store_->UpsertChampionship(ctx_, c));
  EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Championship Event (ID: " + bare.ID.String() +
                                                  ") has no linked preset and could not be saved."));
  EXPECT_FALSE(fs::exists(PresetFile(bare.ID)));
  auto p = manager_->FindPresetByID((*c.Events)[0].ID.String());
  ASSERT_TRUE(p);
  // The flag was set on the championship alone, so finding it here shows that the save copied it
  // into the preset.
  EXPECT_TRUE(p->Inactive);
}

TEST_F(ChampionshipStoreTest, RequestsComeBackAsGameForms) {
  Championship c = NewChampionship();
  c.EntryList = bridge_->NewEntryList();
  fakechampionships::FakeRegistrationForm f;
  f.Base.ID = Uuid::NewV4();
  f.Name = "Ann";
  // The request is stored as a type-erased value; on loading, the factory from ForDecoding decides
  // which concrete form it is read into.
  Fill(c.RegistrationForm.RegistrationData.Requests).push_back(record::Any::Of(f));
  ASSERT_TRUE(store_->UpsertChampionship(ctx_, c));

  auto back = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(back);
  ASSERT_EQ(Items(back->RegistrationForm.RegistrationData.Requests).size(), 1u);
  // Reading through the RegistrationForm interface shows that the game's own type came back, with
  // the name intact.
  auto* form = PartAs<RegistrationForm>((*back->RegistrationForm.RegistrationData.Requests)[0]);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->NameAndTeam().first, "Ann");

  // With sign-ups off, ForDecoding returns before installing the factory, so the same file now
  // loads without its requests.
  bridge_->registrations = false;
  auto closed = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(Items(closed->RegistrationForm.RegistrationData.Requests).empty()) << "no game form to read them into";
}

}  // namespace
}  // namespace orvalo::championships
