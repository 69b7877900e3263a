/*
 * Exercises Collection against a real RecordStore in a temporary directory, so files, audit
 * entries and log lines can be checked beside the returned values. Note has every field a
 * collection can stamp or mark, while Tag has none and uses file-name keys. Several tests open two
 * collections over one store: they share its files and read cache but not their kept records,
 * which shows what happens when a file changes behind a collection's back.
 */
#include "orvalo/store_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/audit/audit.h"
#include "orvalo/fixture_test.h"
#include "pkg/logging/testing.h"

namespace orvalo {
namespace collectiontest {

struct Note {
  Uuid ID;
  Time Created;
  Time Updated;
  Time Deleted;
  std::string Text;
  // A default other than zero.
  int Stars = 3;
};
ORVALO_RECORD(Note, ORVALO_FIELD(ID), ORVALO_FIELD(Created), ORVALO_FIELD(Updated), ORVALO_FIELD(Deleted),
              ORVALO_FIELD(Text), ORVALO_FIELD(Stars));

// Has neither an ID nor time fields, so its collections must give key_of and Stamp::kNone; the
// Collection constructor throws otherwise.
struct Tag {
  std::string Name;
  std::string Colour;
};
ORVALO_RECORD(Tag, ORVALO_FIELD(Name), ORVALO_FIELD(Colour));

}  // namespace collectiontest

namespace {

namespace fs = std::filesystem;
using collectiontest::Note;
using collectiontest::Tag;

// Created and Updated stay zero, which lets the first Upsert stamp both.
Note NewNote(std::string text, int stars = 3) {
  Note n;
  n.ID = Uuid::NewV4();
  n.Text = std::move(text);
  n.Stars = stars;
  return n;
}

// The options hold pointers to these errors, so they must outlive every collection that uses them.
const Error ErrNoteNotFound = Error::New("test: note not found");
const Error ErrNoteDeleted = Error::New("test: note was deleted");

// Gives each test its own directory, store, acting user and log capture.
class CollectionTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }

  CollectionOptions<Note> NoteOptions() {
    return {.folder = "notes",
            .noun = "note",
            .save_action = "Save note: {}",
            .not_found = &ErrNoteNotFound,
            .deleted = &ErrNoteDeleted,
            .order = [](const Note& a, const Note& b) { return a.Stars > b.Stars; }};
  }
  // Writes past the store, so a test can plant files that a collection would refuse to create,
  // without an audit entry.
  void WriteFile(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << text;
  }
  std::vector<audit::LogEntry> Audit() {
    auto names = store_.ListFiles("audit").value();
    // Descending names put the newest entry first, so entries[0] is the latest action.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::vector<audit::LogEntry> out;
    for (const auto& n : names) {
      audit::LogEntry e;
      EXPECT_TRUE(store_.DecodeFile("audit/" + n + ".json", e).has_value());
      out.push_back(e);
    }
    return out;
  }

  std::string dir_ = fixture::NewTempDir("collection");
  // Built from dir_, which must therefore be declared before it. The second argument gives the
  // store a read cache, without which no decoded record would be kept.
  RecordStore store_{dir_, 1 << 20};
  Context ctx_ = audit::WithActor(Context::Background(), "u1", "alice", false);
  logging::Capture logs_;
};

TEST_F(CollectionTest, TypedRoundTripStampsAndAudits) {
  Collection<Note> notes(store_, NoteOptions());
  Note n = NewNote("first", 5);
  ASSERT_TRUE(notes.Upsert(ctx_, n).has_value());
  EXPECT_FALSE(n.Created.IsZero());
  // Upsert reads the clock once and uses that time for both fields.
  EXPECT_TRUE(n.Created.Equal(n.Updated));
  EXPECT_TRUE(fs::exists(dir_ + "/notes/" + n.ID.String() + ".json"));

  auto got = notes.Find(n.ID.String());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Text, "first");
  EXPECT_EQ(got->Stars, 5);
  EXPECT_TRUE(got->Created.Equal(n.Created));

  // A second save keeps Created and moves Updated.
  Time created = n.Created;
  n.Text = "second";
  ASSERT_TRUE(notes.Upsert(ctx_, n).has_value());
  // Only a zero Created is stamped, so the second save leaves it alone.
  EXPECT_TRUE(n.Created.Equal(created));
  EXPECT_EQ(notes.Find(n.ID.String())->Text, "second");

  auto entries = Audit();
  // One entry for each Upsert; the calls to Find added none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "Save note: " + n.ID.String());
  EXPECT_EQ(entries[0].Target, "notes/" + n.ID.String() + ".json");
  EXPECT_NE(entries[0].Diff.find("+  \"Text\": \"second\""), std::string::npos) << entries[0].Diff;
  EXPECT_EQ(entries[0].Actor->Name, "alice");

  // Hard deletion removes the file with a "Delete file" entry; a second one finds nothing.
  ASSERT_TRUE(notes.Delete(ctx_, n.ID.String()).has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/notes/" + n.ID.String() + ".json"));
  EXPECT_EQ(Audit()[0].Action, "Delete file");
  // The file is gone, and the store's missing-file error is replaced by the one in the options.
  EXPECT_TRUE(notes.Delete(ctx_, n.ID.String()).error().Is(ErrNoteNotFound));
  EXPECT_TRUE(notes.Find(n.ID.String()).error().Is(ErrNoteNotFound));
}

TEST_F(CollectionTest, AuditFollowsTheOptionsAndTheContext) {
  // No save action: writes are never audited, deletions still are.
  Collection<Tag> tags(store_, {.folder = "tags",
                                .keys = KeyKind::kFileName,
                                .stamp = Stamp::kNone,
                                .key_of = [](const Tag& t) { return t.Name; }});
  ASSERT_TRUE(tags.Save(ctx_, Tag{"red", "#f00"}).has_value());
  EXPECT_TRUE(Audit().empty());
  ASSERT_TRUE(tags.Delete(ctx_, "red").has_value());
  // Delete hands the caller's context on as it is, so an empty save_action silences writes but not
  // deletions.
  ASSERT_EQ(Audit().size(), 1u);
  // A context that excludes auditing writes nothing either way.
  Collection<Note> notes(store_, NoteOptions());
  Note n = NewNote("quiet");
  ASSERT_TRUE(notes.Upsert(audit::WithAuditExclusion(ctx_), n).has_value());
  ASSERT_TRUE(notes.Delete(audit::WithAuditExclusion(ctx_), n.ID.String()).has_value());
  // Still the one entry from deleting the tag.
  EXPECT_EQ(Audit().size(), 1u);
  // Missing records without a fixed error give the store's own.
  EXPECT_TRUE(tags.Find("blue").error().Is(ErrFileNotFound));
  EXPECT_TRUE(tags.Delete(ctx_, "blue").error().Is(ErrFileNotFound));
}

TEST_F(CollectionTest, SoftDeletion) {
  Collection<Note> notes(store_, NoteOptions());
  Note n = NewNote("keep the file");
  ASSERT_TRUE(notes.Upsert(ctx_, n).has_value());
  ASSERT_TRUE(notes.SoftDelete(ctx_, n.ID.String()).has_value());
  EXPECT_TRUE(fs::exists(dir_ + "/notes/" + n.ID.String() + ".json"));
  EXPECT_TRUE(notes.Find(n.ID.String()).error().Is(ErrNoteDeleted));
  // SoftDelete by key goes through Find, which already answers with the deleted error, so the
  // second call writes nothing.
  EXPECT_TRUE(notes.SoftDelete(ctx_, n.ID.String()).error().Is(ErrNoteDeleted));
  EXPECT_TRUE(notes.List().value().empty());
  // The refused second call left no entry, so the newest one is still the soft deletion.
  EXPECT_NE(Audit()[0].Diff.find("\"Deleted\""), std::string::npos);

  // Without a deleted answer the record is still found, but never listed.
  auto options = NoteOptions();
  // A second collection over the same folder, differing only in how Find treats deleted records.
  options.deleted = nullptr;
  Collection<Note> all(store_, options);
  auto found = all.Find(n.ID.String());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->Deleted.IsZero());
  EXPECT_EQ(found->Text, "keep the file");
  EXPECT_TRUE(all.List().value().empty());
  // Soft-deleted records are left out silently; only unreadable files are logged.
  EXPECT_TRUE(logs_.Lines().empty());
}

// A collection keeping decoded records copies them out while the store's read
// cache holds the same bytes, and decodes afresh after any write to the file.
TEST_F(CollectionTest, KeptRecordsFollowTheirFile) {
  auto options = NoteOptions();
  options.keep_decoded = 2;
  Collection<Note> kept(store_, options);
  Collection<Note> other(store_, NoteOptions());
  Note a = NewNote("one", 1);
  ASSERT_TRUE(kept.Upsert(ctx_, a).has_value());
  auto found = kept.Find(a.ID.String());
  ASSERT_TRUE(found.has_value());
  // Find returns a copy, so a caller's change must not show in the kept record.
  found->Text = "changed by a caller";
  EXPECT_EQ(kept.Find(a.ID.String())->Text, "one");

  a.Text = "two";
  // Saving through the same collection drops its kept entry for the key.
  ASSERT_TRUE(kept.Upsert(ctx_, a).has_value());
  EXPECT_EQ(kept.Find(a.ID.String())->Text, "two");
  a.Text = "three";
  ASSERT_TRUE(other.Upsert(ctx_, a).has_value());  // written past the kept collection
  // This write did not touch the entry in kept. Find still reads the file through the store first,
  // gets different bytes from those the entry was decoded from, and decodes again.
  EXPECT_EQ(kept.Find(a.ID.String())->Text, "three");

  // More records than it keeps: each is still itself.
  std::vector<Note> notes;
  for (int i = 0; i < 4; i++) {
    notes.push_back(NewNote("note " + std::to_string(i), i));
    ASSERT_TRUE(other.Upsert(ctx_, notes.back()).has_value());
  }
  // Four notes visited in turn with room for two: after notes 0 to 3 the entries are 3 and 2,
  // reading 0 pushes out 2, and reading 1 pushes out 3. Each note has been pushed out before its
  // next visit, so the second round also tests eviction and decoding anew.
  for (int round = 0; round < 2; round++) {
    for (const Note& n : notes) EXPECT_EQ(kept.Find(n.ID.String())->Text, n.Text);
  }

  ASSERT_TRUE(kept.SoftDelete(ctx_, notes[0].ID.String()).has_value());
  // The deleted mark is checked on every Find, whether the record was kept or freshly decoded.
  EXPECT_TRUE(kept.Find(notes[0].ID.String()).error().Is(ErrNoteDeleted));
  ASSERT_TRUE(other.Delete(ctx_, notes[1].ID.String()).has_value());
  // The store is asked for the file before the kept entries are looked at, so a file deleted
  // elsewhere is noticed at once.
  EXPECT_TRUE(kept.Find(notes[1].ID.String()).error().Is(ErrNoteNotFound));
  EXPECT_TRUE(kept.Find("not-a-uuid").error().Is(ErrNoteNotFound));

  // A store without a read cache decodes every time.
  RecordStore uncached(dir_, 0);
  Collection<Note> fresh(uncached, options);
  Collection<Note> writer(uncached, NoteOptions());
  EXPECT_EQ(fresh.Find(a.ID.String())->Text, "three");
  a.Text = "four";
  ASSERT_TRUE(writer.Upsert(ctx_, a).has_value());
  EXPECT_EQ(fresh.Find(a.ID.String())->Text, "four");
}

// Readers sharing kept records while a writer changes the file see whole
// records, never older than one they saw before.
TEST_F(CollectionTest, KeptRecordsUnderConcurrentWrites) {
  auto options = NoteOptions();
  options.keep_decoded = 1;
  Collection<Note> notes(store_, options);
  Note n = NewNote("v0", 0);
  ASSERT_TRUE(notes.Upsert(ctx_, n).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      // Each reader remembers the highest version it has seen; a lower one later would mean a
      // stale record was given out.
      int last = 0;
      while (!done) {
        auto got = notes.Find(n.ID.String());
        // Text and Stars are written as a pair, "v7" with 7, so a mismatch reveals a mixture of
        // two versions.
        if (!got || got->Text != "v" + std::to_string(got->Stars) || got->Stars < last) {
          bad++;
          return;
        }
        last = got->Stars;
      }
    });
  }
  // Leaves the 30 writes unaudited, so the loop works on the note's file alone.
  Context quiet = audit::WithAuditExclusion(ctx_);
  for (int v = 1; v <= 30; v++) {
    n.Text = "v" + std::to_string(v);
    n.Stars = v;
    ASSERT_TRUE(notes.Upsert(quiet, n).has_value());
  }
  // Set after the last write, so the readers overlap with the whole series; the joins come before
  // bad is read.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(notes.Find(n.ID.String())->Stars, 30);
}

TEST_F(CollectionTest, ListSkipsUnreadableFilesWithALogLine) {
  Collection<Note> notes(store_, NoteOptions());
  Context quiet = audit::WithAuditExclusion(ctx_);
  // Enough records that the listing is split over tasks.
  for (int i = 0; i < 300; i++) {
    // Stars follow from the number in Text: note 10 gets 10 % 7 = 3. The check after the listing
    // uses this to show that fields of different records were not mixed when tasks decoded them.
    Note n = NewNote(std::to_string(i), i % 7);
    ASSERT_TRUE(notes.Upsert(quiet, n).has_value());
  }
  // A valid key with JSON that breaks off, so the file is listed and read but fails to decode.
  const std::string broken = "22222222-2222-4222-8222-222222222222";
  WriteFile("notes/" + broken + ".json", R"({"Text":"cut off",)");
  // The single log line expected below shows that this file is not even tried as a record.
  WriteFile("notes/readme.txt", "not a record");

  auto list = notes.List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 300u);
  // Never increasing, as the order in NoteOptions asks; equal neighbours are allowed.
  for (size_t i = 1; i < list->size(); i++) EXPECT_GE((*list)[i - 1].Stars, (*list)[i].Stars) << i;
  for (const Note& n : *list) EXPECT_EQ(std::stoi(n.Text) % 7, n.Stars);

  auto log = logs_.Lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("couldn't find note (" + broken + "), skipping"), std::string::npos) << log[0];
}

TEST_F(CollectionTest, BadKeysNeverReachAPath) {
  // Files where the bad keys would lead, were they joined to the folder.
  const std::string upper = "ABCDEF12-3456-4789-8ABC-DEF123456789";
  const std::string inside = R"({"Text":"reached"})";
  WriteFile("notes/" + upper + ".json", inside);
  WriteFile("outside.json", inside);
  WriteFile("notes/sub/11111111-1111-4111-8111-111111111111.json", inside);
  WriteFile("notes/.hidden.json", inside);
  WriteFile("tags/.hidden.json", inside);
  Collection<Note> notes(store_, NoteOptions());
  Collection<Tag> tags(store_, {.folder = "tags",
                                .keys = KeyKind::kFileName,
                                .stamp = Stamp::kNone,
                                .key_of = [](const Tag& t) { return t.Name; }});

  // Beside path tricks, these include other ways to write a UUID: in braces, one digit short, and
  // without dashes.
  const std::vector<std::string> bad_uuids = {"", upper, "../outside", "sub/11111111-1111-4111-8111-111111111111",
                                              "{11111111-1111-4111-8111-111111111111}", ".hidden",
                                              "11111111-1111-4111-8111-11111111111", "11111111111141118111111111111111"};
  for (const std::string& key : bad_uuids) {
    EXPECT_TRUE(notes.Find(key).error().Is(ErrNoteNotFound)) << key;
    EXPECT_TRUE(notes.Delete(ctx_, key).error().Is(ErrNoteNotFound)) << key;
    // Not found rather than invalid, because SoftDelete looks the record up with Find before it
    // writes.
    EXPECT_TRUE(notes.SoftDelete(ctx_, key).error().Is(ErrNoteNotFound)) << key;
  }
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a". The
  // last name is one byte over the limit of 200.
  const std::vector<std::string> bad_names = {"", ".", "..", ".hidden", "a/b", "../outside", "a\\b",
                                              std::string("a\0b", 3), "tab\there", std::string(201, 'x')};
  for (const std::string& key : bad_names) {
    EXPECT_TRUE(tags.Find(key).error().Is(ErrFileNotFound)) << key;
    EXPECT_TRUE(tags.Delete(ctx_, key).error().Is(ErrFileNotFound)) << key;
    // Only a write names the key as invalid; Find and Delete report such a record as missing.
    EXPECT_TRUE(tags.Save(ctx_, Tag{key, "x"}).error().Is(ErrInvalidKey)) << key;
  }
  // Exactly 200 bytes is still accepted.
  EXPECT_TRUE(tags.Save(ctx_, Tag{std::string(200, 'x'), "x"}).has_value());
  EXPECT_TRUE(tags.Find("with space, ünicode").error().Is(ErrFileNotFound));  // valid, just absent

  // Nothing was read, written, moved or audited on their behalf.
  for (const char* rel : {"outside.json", "notes/sub/11111111-1111-4111-8111-111111111111.json", "notes/.hidden.json",
                          "tags/.hidden.json"}) {
    EXPECT_EQ(fixture::ReadFile(dir_ + "/" + rel), inside) << rel;
  }
  EXPECT_EQ(fixture::ReadFile(dir_ + "/notes/" + upper + ".json"), inside);
  // The one successful save above leaves no entry either, since the tags have no save action.
  EXPECT_TRUE(Audit().empty());
  // An empty read cache shows that none of the planted files was read through the store.
  EXPECT_EQ(store_.Disk().CachedBytes(), 0u);
}

TEST(RecordKeyTest, Kinds) {
  struct Case {
    KeyKind kind;
    std::string key;
    bool valid;
  };
  // The UUID cases differ from a valid one in letter case, a trailing space or missing dashes.
  // Among the file names, a dot inside is fine, but "..x" fails for its first character and the
  // last two for control characters.
  const Case cases[] = {
      {KeyKind::kUuid, "00000000-0000-0000-0000-000000000000", true},
      {KeyKind::kUuid, "cb1cddec-b92e-4d8f-8df6-54a631423aed", true},
      {KeyKind::kUuid, "CB1CDDEC-B92E-4D8F-8DF6-54A631423AED", false},
      {KeyKind::kUuid, "cb1cddec-b92e-4d8f-8df6-54a631423aed ", false},
      {KeyKind::kUuid, "cb1cddecb92e4d8f8df654a631423aed", false},
      {KeyKind::kFileName, "bob", true},
      {KeyKind::kFileName, "server-account-options", true},
      {KeyKind::kFileName, "a.b", true},
      {KeyKind::kFileName, "..x", false},
      {KeyKind::kFileName, "x\x7f", false},
      {KeyKind::kFileName, "line\nfeed", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRecordKey(c.kind, c.key), c.valid) << c.key;
}

}  // namespace
}  // namespace orvalo
