#include "pkg/search/search.h"

#include <gtest/gtest.h>

#include "pkg/logging/testing.h"

namespace orvalo::search {
namespace {

struct Doc {
  std::string Name;
  Time Updated;
};
ORVALO_RECORD(Doc, ORVALO_FIELD(Name), ORVALO_FIELD(Updated));

struct Other {
  int Count = 0;
};
ORVALO_RECORD(Other, ORVALO_FIELD(Count));

IndexableItem Item(std::string id, std::string name, int minute) {
  return {std::move(id), record::Any::Of(Doc{std::move(name), Time::Date(2026, 1, 1, 12, minute, 0, 0, Location::UTC())})};
}

class Source : public IndexableDataSource {
 public:
  Expected<std::vector<IndexableItem>> ListIndexableItems() override {
    if (fail) return Unexpected(Error::New("source: cannot list"));
    ++listed;
    return items;
  }
  Status WatcherCaughtChange(const std::string&, ChangeOp) override { return Ok(); }

  std::vector<IndexableItem> items;
  bool fail = false;
  int listed = 0;
};

std::vector<std::string> Ids(const Expected<SearchResult>& r) { return r ? r->Hits : std::vector<std::string>{"error"}; }

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.items = {Item("a", "Monza GP Race", 1), Item("b", "Brands Hatch Sprint", 3), Item("c", "monza endurance", 2),
                     Item("d", "Imola", 4), {"e", record::Any::Of(Other{3})}};
    index_ = NewSearchIndex("/nowhere", "presets");
    ASSERT_TRUE(index_->Init(source_));
  }
  Expected<SearchResult> Find(std::string_view q, int64_t from = 0, int64_t size = 25, std::string_view sort = "") {
    return index_->Search(Context::Background(), q, from, size, sort, "-Updated");
  }

  Source source_;
  std::shared_ptr<Index> index_;
};

TEST_F(SearchTest, Queries) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    int64_t from, size;
    const char* sort;
    V want;
    uint64_t total;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, 25, "", V{"d", "b", "c", "a", "e"}, 5},  // newest first; no Updated last
           {"", 1, 2, "", V{"b", "c"}, 5},
           {"", 4, 25, "", V{"e"}, 5},
           {"", 9, 25, "", V{}, 5},
           {"", 0, -1, "", V{"d", "b", "c", "a", "e"}, 5},
           {"MONZA", 0, 25, "", V{"c", "a"}, 2},
           {"monza race", 0, 25, "", V{"a", "c"}, 2},  // two words matched first
           {"monza race", 0, 25, "date", V{"c", "a"}, 2},
           {"mon", 0, 25, "", V{}, 0},  // whole words only
           {"Brands-Hatch", 0, 25, "", V{"b"}, 1},
           {"nothing", 0, 25, "", V{}, 0},
       }) {
    auto r = Find(c.query, c.from, c.size, c.sort);
    EXPECT_EQ(Ids(r), c.want) << c.query << " " << c.from;
    if (r) {
      EXPECT_EQ(r->Total, c.total) << c.query;
    }
  }
}

TEST_F(SearchTest, ItemsAreReplacedAndRemoved) {
  ASSERT_TRUE(index_->IndexItem(Item("a", "Renamed", 9)));
  ASSERT_TRUE(index_->IndexItem(Item("f", "Fresh Monza", 0)));
  EXPECT_EQ(Ids(Find("monza")), (std::vector<std::string>{"c", "f"}));
  EXPECT_EQ(Ids(Find("", 0, 2)), (std::vector<std::string>{"a", "d"}));
  ASSERT_TRUE(index_->DeIndexItem("a"));
  ASSERT_TRUE(index_->DeIndexItem("missing"));
  EXPECT_EQ(Find("")->Total, 5u);
  EXPECT_EQ(Ids(Find("renamed")), std::vector<std::string>{});
}

TEST_F(SearchTest, RebuildReadsTheSourceAgain) {
  logging::Capture log;
  source_.items = {Item("z", "Only One", 1)};
  RebuildAllIndices();
  EXPECT_EQ(Ids(Find("")), std::vector<std::string>{"z"});
  EXPECT_TRUE(log.Has("Building presets search index"));
  EXPECT_TRUE(log.Has("presets search index build is complete (took: "));

  // A failing source is logged, the index keeps what it held, and the next index is rebuilt.
  Source other_source;
  other_source.items = {Item("o", "Other", 1)};
  auto other = NewSearchIndex("/elsewhere", "others");
  ASSERT_TRUE(other->Init(other_source));
  source_.fail = true;
  other_source.items.push_back(Item("p", "Second", 2));
  RebuildAllIndices();
  EXPECT_EQ(Ids(Find("")), std::vector<std::string>{"z"});
  EXPECT_TRUE(log.Has("Could not rebuild search index: presets"));
  EXPECT_EQ(other->Search(Context::Background(), "", 0, 25, "", "-Updated")->Total, 2u);

  // Gone indexes leave the registry.
  int listed = other_source.listed;
  other.reset();
  RebuildAllIndices();
  EXPECT_EQ(other_source.listed, listed);
}

TEST(SearchIndex, OpeningFailsWithItsSource) {
  Source s;
  s.fail = true;
  auto index = NewSearchIndex("/nowhere", "broken");
  EXPECT_FALSE(index->Init(s));
  s.fail = false;
  s.items = {Item("a", "x", 1)};
  int listed = s.listed;
  RebuildAllIndices();  // never registered
  EXPECT_EQ(s.listed, listed);
}

}  // namespace
}  // namespace orvalo::search
