// Which changes concern which product, their Markdown, and the page HTML.

#include "internal/changelog/changelog.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvalo::changelog {
namespace {

const char* kFile = R"(managers:
  - {key: ravuv, game: Assetto Corsa EVO, starts: v1.5.0}
  - {key: other, game: Other Game, starts: v0.1.0}
releases:
  - version: v1.6.0
    changes:
      - {type: add, affects: [ravuv], description: "Added for us"}
      - {type: fix, affects: [manager], description: "Fixed for all"}
      - {type: add, affects: ["hosted && ravuv"], description: "Hosted only"}
      - {type: del, affects: ["self-hosted && other", "self-hosted"], description: "Gone"}
      - {type: add, affects: [other], description: "Other only"}
  - version: v1.5.0
    changes:
      - {type: add, affects: [ravuv], description: "First"}
  - version: v1.4.5
    changes:
      - {type: add, affects: [manager], description: "Too early"}
)";

// The entries of an affects list are alternatives, while the parts joined by && must all hold. For
// ravuv, self-hosted, "Gone" fails on "self-hosted && other" but passes on the plain
// "self-hosted". With self_hosted false neither entry holds, so the result is an empty list and
// not an error.
TEST(Changelog, ChangesFilteredByProduct) {
  auto cl = Decode(kFile);
  ASSERT_TRUE(cl) << cl.error().Message();
  const Release& r = cl->Releases[0];
  struct Case {
    const char* type;
    const char* key;
    bool self_hosted;
    std::vector<std::string> want;
  } cases[] = {
      {"add", "ravuv", true, {"Added for us"}},
      {"add", "ravuv", false, {"Added for us", "Hosted only"}},
      {"fix", "other", true, {"Fixed for all"}},
      {"del", "ravuv", true, {"Gone"}},
      {"del", "ravuv", false, {}},
      {"add", "other", true, {"Other only"}},
  };
  for (const auto& c : cases) {
    auto got = r.GetChanges(c.type, c.key, c.self_hosted);
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& ch : *got) names.push_back(ch.Description);
    EXPECT_EQ(names, c.want) << c.type << " " << c.key << " " << c.self_hosted;
  }
}

// The index in the message is the place in the whole Changes list, not among those of the
// requested type: the first bad "add" is reported as 1. The type is checked first, so the "add"
// call does not trip over the missing affects at index 0.
TEST(Changelog, ErrorsNameVersionAndIndex) {
  Release r{"v2.0.0", {{"fix", {}, "x"}, {"add", {"ravuv && nosuch"}, "y"}, {"add", {"hosted && nosuch"}, "z"}}};
  // Called for its effect on the shared table of product keys, since the release above is built by
  // hand and not decoded.
  ASSERT_TRUE(Decode(kFile));
  auto fix = r.GetChanges("fix", "ravuv", true);
  ASSERT_FALSE(fix);
  EXPECT_EQ(fix.error().Message(), "changelog: affects must be specified. Affects not specified in version: v2.0.0, index: 0");
  auto add = r.GetChanges("add", "ravuv", true);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message(),
            "changelog: invalid manager type specified in version: v2.0.0, index: 1. Manager type is: nosuch");
  // After a part that does not hold, later parts are not looked up.
  Release later{"v2.0.0", {{"add", {"hosted && nosuch"}, "z"}}};
  EXPECT_TRUE(later.GetChanges("add", "ravuv", true));
}

// Lines after the first are indented by two spaces, which keeps them inside the same Markdown list
// item.
TEST(Changelog, ChangeMarkdownDropsEmptyLines) {
  EXPECT_EQ((Change{"add", {"manager"}, "one\n\nthree"}).ToMarkdown(), "* one\n  three\n");
  EXPECT_EQ((Change{"add", {"manager"}, "single"}).ToMarkdown(), "* single\n");
}

// v1.4.5 is left out although its change affects every manager, as the start version is checked
// too. A type without changes gets no heading, so v1.5.0 shows only "Added". The rule follows each
// release, the last one included.
TEST(Changelog, MarkdownSkipsEarlyAndEmptyReleases) {
  auto cl = Decode(kFile);
  ASSERT_TRUE(cl);
  auto md = cl->ToMarkdown("ravuv", true);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md,
            "v1.6.0\n------\n\n#### Added\n\n* Added for us\n\n#### Fixed\n\n* Fixed for all\n\n#### Removed\n\n* Gone\n"
            "\n---\n\n"
            "v1.5.0\n------\n\n#### Added\n\n* First\n\n---\n\n");
}

TEST(Changelog, PageHTML) {
  std::string html = GetChangelogHTML("Assetto Corsa EVO", kFile);
  // The heading ID drops the dots of the version, so v1.6.0 becomes v160.
  EXPECT_NE(html.find("<h2 id=\"v160\">v1.6.0</h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h4 id=\"added\">Added</h4>"), std::string::npos) << html;
  // Both releases have an "Added" heading; the second gets a suffix so that the IDs on the page
  // stay unique.
  EXPECT_NE(html.find("<h4 id=\"added-1\">Added</h4>"), std::string::npos) << html;
  EXPECT_EQ(html.find("Too early"), std::string::npos);
  EXPECT_EQ(GetChangelogHTML("Unknown Game", kFile), "");
  // A key the file does not know empties the whole changelog.
  std::string bad = std::string(kFile) + "  - version: v9.0.0\n    changes:\n      - {type: add, affects: [nosuch], description: x}\n";
  EXPECT_EQ(GetChangelogHTML("Assetto Corsa EVO", bad), "");
  EXPECT_EQ(GetChangelogHTML("Assetto Corsa EVO", "managers: [unclosed"), "");
  // The shipped file renders for this game.
  EXPECT_NE(GetChangelogHTML("Assetto Corsa EVO").find("v1.5.0"), std::string::npos);
}

// Each render decodes the file again and so writes to the shared key table while the other threads
// use it.
TEST(Changelog, ConcurrentRendersShareTheKeyTable) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 20; ++j) EXPECT_FALSE(GetChangelogHTML("Assetto Corsa EVO", kFile).empty());
    });
  }
  // A std::thread destroyed while still joinable ends the process, so all are joined before the
  // vector goes.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvalo::changelog
