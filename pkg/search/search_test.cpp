/*
 * Runs indexes on disk in temporary folders over a data source held in memory, and checks order,
 * totals, persistence, rebuilds and watching through the public calls. The source counts its
 * listings, so a test can tell a rebuild from a plain open, and it records the changes it is told
 * of. The registry and its pending rebuild belong to the whole process and so are shared by the
 * tests: each index is destroyed when its test ends, and a request left pending has to be taken.
 */
#include "pkg/search/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/logging/testing.h"
#include "pkg/search/fixture_test.h"

namespace orvalo::search {
namespace {

using testing::Ids;
using testing::Item;
using testing::Source;
using testing::TempDir;
using V = std::vector<std::string>;

TEST(SearchBuildSearchTerm, AddsOrRemovesOneTerm) {
  struct Case {
    const char* query;
    bool include;
    const char* want;
  };
  // Removal takes out the term alone and keeps the blanks around it, so "a +Starred b +Starred"
  // leaves two blanks in the middle and one at the end.
  for (const Case& c : std::vector<Case>{
           {"monza", true, "monza +Starred"},
           {"", true, "+Starred"},
           {"monza +Starred", true, "monza +Starred"},
           {"+Starred monza", false, " monza"},
           {"a +Starred b +Starred", false, "a  b "},
           {"monza", false, "monza"},
       }) {
    EXPECT_EQ(BuildSearchTerm(c.query, c.include, "+Starred"), c.want) << c.query << " " << c.include;
  }
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The numbers set the date order: d 4, b 3, c 2, a 1. Item e holds a bare string instead of a
    // record, so it has no field to sort by, yet it counts in the total of an empty query.
    source_.items = {Item("a", "Monza GP Race", 1, true, "Monza"), Item("b", "Brands Hatch Sprint", 3),
                     Item("c", "monza endurance", 2, false, "Imola", {"night", "long"}), Item("d", "Imola", 4),
                     {"e", record::Any::Of(std::string("Not a record"))}};
    Open();
  }
  // The earlier index is destroyed, and thereby closed, before the new one opens the same folder.
  // What the new object finds there can only have come from disk or from a listing of the source.
  void Open() {
    index_.reset();
    index_ = NewSearchIndex(dir_.Sub("index"), "presets");
    ASSERT_TRUE(index_->Init(source_));
  }
  // The default order is passed every time but takes effect only for an empty query or the sort
  // key "date"; otherwise hits come by relevance.
  Expected<SearchResult> Find(std::string_view q, int64_t from = 0, int64_t size = 25, std::string_view sort = "") {
    return index_->Search(Context::Background(), q, from, size, sort, "-Updated");
  }

  // Members are destroyed in reverse order, so the index closes while its source and its folder
  // still exist. Init keeps a reference to the source, which makes this order necessary.
  TempDir dir_;
  Source source_;
  std::shared_ptr<Index> index_;
};

TEST_F(SearchTest, PagesAndSorts) {
  struct Case {
    const char* query;
    int64_t from, size;
    const char* sort;
    V want;
    uint64_t total;
  };
  // The total must not depend on the page: position 9 lies past the end and size 0 asks for no
  // hits, but both still report 5.
  for (const Case& c : std::vector<Case>{
           {"", 0, 25, "", V{"d", "b", "c", "a", "e"}, 5},  // newest first; no Updated last
           {"  ", 0, 25, "", V{"d", "b", "c", "a", "e"}, 5},
           {"", 1, 2, "", V{"b", "c"}, 5},
           {"", 4, 25, "", V{"e"}, 5},
           {"", 9, 25, "", V{}, 5},
           {"", 0, -1, "", V{"d", "b", "c", "a", "e"}, 5},
           {"", 0, 0, "", V{}, 5},
           {"monza", 0, -1, "", V{"a", "c"}, 2},
           {"monza race", 0, 25, "", V{"a", "c"}, 2},  // more words matched first
           {"monza race", 0, 25, "date", V{"c", "a"}, 2},
       }) {
    auto r = Find(c.query, c.from, c.size, c.sort);
    EXPECT_EQ(Ids(r), c.want) << c.query << " " << c.from << " " << c.size;
    if (r) {
      EXPECT_EQ(r->Total, c.total) << c.query;
    }
  }
}

TEST_F(SearchTest, ItemsAreReplacedAndRemoved) {
  ASSERT_TRUE(index_->IndexItem(Item("a", "Renamed", 9)));
  ASSERT_TRUE(index_->IndexItem(Item("f", "Fresh Monza", 0)));
  // Document a no longer matches under its old name, which proves that the old words went with the
  // replaced document. That leaves c with 2 before f with 0.
  EXPECT_EQ(Ids(Find("monza", 0, 25, "date")), (V{"c", "f"}));
  EXPECT_EQ(Ids(Find("", 0, 2)), (V{"a", "d"}));
  ASSERT_TRUE(index_->DeIndexItem("a"));
  ASSERT_TRUE(index_->DeIndexItem("missing"));
  // Five at first, one more for f, one less for a; the unknown ID changes nothing.
  EXPECT_EQ(*index_->CountItems(), 5u);
  EXPECT_EQ(Ids(Find("renamed")), V{});
}

// Totals are exact whatever the page, at and around the batch size and the page size.
TEST_F(SearchTest, RebuildsInBatchesWithExactTotals) {
  for (int n : {0, 20, 21, 25, 50}) {
    source_.items.clear();
    for (int i = 0; i < n; ++i) source_.items.push_back(Item(fmt::format("p{:02}", i), fmt::format("Race {}", i), i));
    ASSERT_TRUE(index_->Rebuild());
    EXPECT_EQ(*index_->CountItems(), static_cast<uint64_t>(n));
    for (int64_t from : {0, 25}) {
      auto r = Find("race", from, 25);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Total, static_cast<uint64_t>(n)) << n;
      // The second page holds what is left after 25, never less than none: 50 items give 25 hits,
      // and 21 items give 21 - 25 = -4, clamped to 0.
      EXPECT_EQ(r->Hits.size(), static_cast<size_t>(std::clamp<int64_t>(n - from, 0, 25))) << n << " from " << from;
    }
    auto newest = Find("", 0, 1);
    EXPECT_EQ(Ids(newest), n ? V{fmt::format("p{:02}", n - 1)} : V{}) << n;
  }
}

TEST_F(SearchTest, StaysOnDiskAndIsMadeAgainWhenGone) {
  logging::Capture log;
  // This item is missing from the source, so a count of 6 after reopening can only come from the
  // stored index, and a count of 5 later shows a fresh build from the source.
  ASSERT_TRUE(index_->IndexItem(Item("f", "Only in the index", 5)));
  int listed = source_.listed;
  Open();
  EXPECT_EQ(source_.listed, listed);  // opened, not rebuilt
  EXPECT_EQ(*index_->CountItems(), 6u);

  index_.reset();
  std::filesystem::remove_all(dir_.Sub("index"));
  Open();
  EXPECT_EQ(source_.listed, listed + 1);
  EXPECT_EQ(*index_->CountItems(), 5u);
  EXPECT_TRUE(log.Has("Creating presets search index"));
  EXPECT_TRUE(log.Has("Building presets search index"));
  EXPECT_TRUE(log.Has("presets search index build is complete (took: "));
}

TEST_F(SearchTest, RebuildAllReadsEverySourceAgain) {
  logging::Capture log;
  source_.items = {Item("z", "Only One", 1)};
  RebuildAllIndices();
  EXPECT_EQ(Ids(Find("")), V{"z"});

  // A failing source is logged, the index keeps what it held, and the next index is rebuilt.
  Source other_source;
  other_source.items = {Item("o", "Other", 1)};
  auto other = NewSearchIndex(dir_.Sub("other"), "others");
  ASSERT_TRUE(other->Init(other_source));
  // The failure is set after both indexes are open, as Init would otherwise fail. Only the new
  // item p, counted in the other index, shows that the rebuild went on past the failure.
  source_.fail = true;
  other_source.items.push_back(Item("p", "Second", 2));
  RebuildAllIndices();
  EXPECT_EQ(Ids(Find("")), V{"z"});
  EXPECT_TRUE(log.Has("Could not rebuild search index: presets"));
  EXPECT_EQ(*other->CountItems(), 2u);

  // Gone indexes leave the registry.
  int listed = other_source.listed;
  // This was the last owner. The listing count would rise if the registry had kept the index
  // alive.
  other.reset();
  RebuildAllIndices();
  EXPECT_EQ(other_source.listed, listed);
}

// The data migrations ask for a rebuild before start-up opens the index.
TEST(SearchIndex, RebuildAskedBeforeOpenIsDoneOnceWhenItOpens) {
  TempDir dir;
  Source s;
  s.items = {Item("a", "First", 1)};
  {
    // The inner scope destroys this index, so that none is open when the rebuild is asked for
    // below.
    auto index = NewSearchIndex(dir.Sub("index"), "presets");
    ASSERT_TRUE(index->Init(s));  // created and built
  }
  EXPECT_EQ(s.listed, 1);

  s.items.push_back(Item("b", "Second", 2));
  RebuildAllIndices();  // nothing open
  auto index = NewSearchIndex(dir.Sub("index"), "presets");
  ASSERT_TRUE(index->Init(s));
  EXPECT_EQ(s.listed, 2);
  EXPECT_EQ(*index->CountItems(), 2u);
  index.reset();

  // Asked before a creation, the build that the creation makes is the rebuild.
  RebuildAllIndices();
  index = NewSearchIndex(dir.Sub("fresh"), "presets");
  ASSERT_TRUE(index->Init(s));
  // One listing more, not two: the build at creation also settles the pending request, so opening
  // the same folder again lists nothing.
  EXPECT_EQ(s.listed, 3);
  index.reset();
  index = NewSearchIndex(dir.Sub("fresh"), "presets");
  ASSERT_TRUE(index->Init(s));
  EXPECT_EQ(s.listed, 3);
}

TEST(SearchIndex, FailsWithoutAnOpenIndex) {
  TempDir dir;
  Source s;
  s.items = {Item("a", "x", 1)};
  auto unopened = NewSearchIndex(dir.Sub("index"), "presets");
  std::ofstream(dir.Sub("file")) << "not a folder";
  auto broken = NewSearchIndex(dir.Sub("file"), "broken");
  EXPECT_FALSE(broken->Init(s));
  auto closed = NewSearchIndex(dir.Sub("closed"), "closed");
  ASSERT_TRUE(closed->Init(s));
  ASSERT_TRUE(closed->Close());
  // Three ways to have no open index: never initialised, failed to open because its path is a
  // regular file, and closed after use. Even an empty query must report the error, not an empty
  // result.
  for (auto* index : {unopened.get(), broken.get(), closed.get()}) {
    EXPECT_TRUE(index->Search(Context::Background(), "x", 0, 25, "", "-Updated").error().Is(ErrIndexNotOpen));
    EXPECT_TRUE(index->Search(Context::Background(), "", 0, 25, "", "-Updated").error().Is(ErrIndexNotOpen));
    EXPECT_TRUE(index->IndexItem(Item("b", "y", 2)).error().Is(ErrIndexNotOpen));
    EXPECT_TRUE(index->DeIndexItem("a").error().Is(ErrIndexNotOpen));
    EXPECT_FALSE(index->CountItems());
  }
  // A failing source: the open fails and the index is never registered.
  Source failing;
  failing.fail = true;
  auto index = NewSearchIndex(dir.Sub("failing"), "failing");
  EXPECT_FALSE(index->Init(failing));
  // The closed index still exists here and its source is s, so an unchanged count shows that a
  // rebuild of everything passes it by.
  int listed = s.listed;
  RebuildAllIndices();
  EXPECT_EQ(s.listed, listed);
  // With no index open, the call above leaves a request pending for the process. Taking it keeps
  // it from reaching an index opened by a later test.
  TakePendingRebuild();
}

TEST(SearchWatcher, TellsTheSourceOfCreatesWritesAndRemovals) {
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("presets"));
  Source s;
  auto index = NewSearchIndex(dir.Sub("index"), "presets");
  ASSERT_TRUE(index->Init(s));
  ASSERT_TRUE(index->WatchFolder(dir.Sub("presets")));

  std::ofstream(dir.Sub("presets/a.json")) << "{}";
  // Changes arrive asynchronously, so the file is moved away only after the source has heard of
  // it.
  ASSERT_TRUE(s.WaitFor(1));
  std::filesystem::rename(dir.Sub("presets/a.json"), dir.Sub("moved.json"));  // a rename out: ignored
  std::ofstream(dir.Sub("presets/b.json")) << "{}";
  std::filesystem::remove(dir.Sub("presets/b.json"));
  // Two changes for a.json and three for b.json make five; the rename adds none.
  ASSERT_TRUE(s.WaitFor(5));
  // The watcher may still report while the list is read, so the lock is held until the comparison
  // is done.
  std::lock_guard lock(s.mu);
  using C = std::vector<std::pair<std::string, ChangeOp>>;
  EXPECT_EQ(s.changes, (C{{"a.json", ChangeOp::kCreate},
                          {"a.json", ChangeOp::kWrite},
                          {"b.json", ChangeOp::kCreate},
                          {"b.json", ChangeOp::kWrite},
                          {"b.json", ChangeOp::kRemove}}));
}

TEST(SearchWatcher, CloseEndsIt) {
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("presets"));
  Source s;
  auto index = NewSearchIndex(dir.Sub("index"), "presets");
  ASSERT_TRUE(index->Init(s));
  ASSERT_TRUE(index->WatchFolder(dir.Sub("presets")));
  ASSERT_TRUE(index->Close());
  EXPECT_FALSE(index->WatchFolder(dir.Sub("presets")));
  // Written only after Close has returned, when the watcher has ended and nothing may reach the
  // source.
  std::ofstream(dir.Sub("presets/a.json")) << "{}";
  std::lock_guard lock(s.mu);
  EXPECT_TRUE(s.changes.empty());
}

}  // namespace
}  // namespace orvalo::search
