/*
 * Runs query strings through a real index on disk and compares the IDs that come back, so parsing,
 * document building and searching are tested together. Each test gets its own folder, source and
 * index from the fixture. The expected lists follow from the four items of SetUp, and a change to
 * those items means going through the table again.
 */
#include "pkg/search/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/search/fixture_test.h"

namespace orvalo::search {
namespace {

using testing::Ids;
using testing::Item;
using testing::Source;
using testing::TempDir;
using V = std::vector<std::string>;

class QueryParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Monza and Imola appear both as names and as tracks, in different items, so bare and field
    // queries give different answers. Item b has no track.
    source_.items = {Item("a", "Monza GP Race", 1, true, "Monza"),
                     Item("b", "Brands Hatch Sprint", 3),
                     Item("c", "monza endurance", 2, false, "Imola", {"night", "long"}),
                     Item("d", "Imola Practice", 4, false, "Imola")};
    index_ = NewSearchIndex(dir_.Sub("index"), "presets");
    // The folder does not exist yet, so Init creates the index and fills it from source_.
    ASSERT_TRUE(index_->Init(source_));
  }
  // Hits by ID, so that the table does not depend on relevance.
  V Find(std::string_view q) {
    // Size -1 asks for all hits, so no match is lost to paging.
    V ids = Ids(index_->Search(Context::Background(), q, 0, -1, "", "-Updated"));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TempDir dir_;
  Source source_;
  // Declared last and so destroyed first: the index closes while its source and folder still
  // exist.
  std::shared_ptr<Index> index_;
};

// "Data.Track.Night:F" leaves out b, which has no track data, and "imola" finds c only through its
// track. Rows that want an empty list also check that odd input gives no error, as Ids would
// return its message.
TEST_F(QueryParserTest, Queries) {
  struct Case {
    const char* query;
    V want;
  };
  for (const Case& c : std::vector<Case>{
           // Bare words: any field, any case, at least one of them.
           {"MONZA", V{"a", "c"}},
           {"monza sprint", V{"a", "b", "c"}},
           {"imola", V{"c", "d"}},  // a name or the event's track
           {"night", V{"c"}},
           {"mon", V{}},  // whole words only
           {"Brands-Hatch", V{"b"}},
           // Required and excluded words.
           {"+monza", V{"a", "c"}},
           {"+monza -endurance", V{"a"}},
           {"+monza sprint", V{"a", "c"}},
           {"-monza", V{"b", "d"}},
           {"+monza +imola", V{"c"}},
           // Fields, by dotted name in any case.
           {"Name:imola", V{"d"}},
           {"name:IMOLA", V{"d"}},
           {"Data.Track.Name:imola", V{"c", "d"}},
           {"data.track.name:monza", V{"a"}},
           {"tags:long", V{"c"}},
           {"Name:night", V{}},
           {"Starred:T", V{"a"}},
           {"Starred:F", V{"b", "c", "d"}},
           {"Starred:T*", V{"a"}},
           {"+Starred:T monza", V{"a"}},
           {"Data.Track.Night:F", V{"a", "c", "d"}},
           // Wildcards anywhere in a word.
           {"mon*", V{"a", "c"}},
           {"*print", V{"b"}},
           {"en*nce", V{"c"}},
           {"Name:im*", V{"d"}},
           {"Name:*x*", V{}},
           {"+mon* -Name:*durance", V{"a"}},
           // Stray signs and colons are plain words.
           {"+", V{}},
           {"- + :", V{}},
           {"monza -", V{"a", "c"}},
           {":monza", V{"a", "c"}},
           {"monza:", V{"a", "c"}},
           {"no.such:monza", V{}},
           {"a:b:c", V{}},
           {"(monza", V{"a", "c"}},
           {"\"monza", V{"a", "c"}},
           {"--monza", V{"b", "d"}},
           {"++monza", V{"a", "c"}},
       }) {
    EXPECT_EQ(Find(c.query), c.want) << c.query;
  }
}

TEST_F(QueryParserTest, AWildcardExpandsToAThousandWordsAtMost) {
  source_.items.clear();
  // Makes 1005 distinct words, w0000 to w1004, five more than one wildcard may take.
  for (size_t i = 0; i < kMaxWildcardTerms + 5; ++i) {
    source_.items.push_back(Item(fmt::format("p{:04}", i), fmt::format("w{:04}", i), 0));
  }
  // The rebuild replaces the four items of SetUp with the new list.
  ASSERT_TRUE(index_->Rebuild());
  auto r = index_->Search(Context::Background(), "w*", 0, 10, "", "-Updated");
  ASSERT_TRUE(r);
  // Total counts matches beyond the page of ten; each document holds one of the words, so it
  // equals the number of expanded terms.
  EXPECT_EQ(r->Total, kMaxWildcardTerms);
}

}  // namespace
}  // namespace orvalo::search
