#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "embedded/orvalo_static_embedded.h"

namespace orvalo::embed {
namespace {

TEST(StaticFilesTest, TreeHoldsWhatThePagesLink) {
  for (std::string_view path : {"css/omnigrid.css", "css/omnigrid-dark.css", "js/gridwarden.js", "favicon.ico",
                                "img/logo.svg", "img/logo-light.svg", "img/empty-grid.svg"}) {
    const File* f = StaticFS().Open(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->data.empty()) << path;
  }
  for (std::string_view path : {"css/omnigrid.css", "css/omnigrid-dark.css", "js/gridwarden.js"}) {
    EXPECT_FALSE(StaticFS().Open(path)->gzip.empty()) << path;
  }
}

// Every font or image a style sheet names must be in the tree, or the page shows
// boxes instead of icons.
TEST(StaticFilesTest, StyleSheetReferencesResolve) {
  const std::regex url(R"re(url\("?\.\./([^")?#]+)"?\))re");
  for (std::string_view sheet : {"css/omnigrid.css", "css/omnigrid-dark.css"}) {
    const std::string css(StaticFS().Open(sheet)->data);
    int refs = 0;
    for (std::sregex_iterator it(css.begin(), css.end(), url), end; it != end; ++it) {
      ++refs;
      EXPECT_NE(StaticFS().Open((*it)[1].str()), nullptr) << sheet << " names " << (*it)[1];
    }
    EXPECT_EQ(refs, 9) << sheet;  // six text-font cuts and three icon fonts
  }
}

}  // namespace
}  // namespace orvalo::embed
