/*
 * Feeds short KeyValues texts to the parser and checks the records, the tree and the error
 * messages that come out. One test covers each ParseVDF overload, and a table of broken texts
 * checks that failures name their cause.
 */
#include "libs/steamcmd/vdf.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvalo::steamcmd {
namespace {

// "Name" and "lastupdated" differ in case from the keys looked up, and "StateFlags" has no field,
// so it is ignored.
TEST(VDF, ReadsALocalManifest) {
  std::istringstream in(
      "\"AppState\"\n{\n\t\"appid\"\t\t\"4564210\"\n\t\"Name\"\t\t\"Dedicated Server\"\n"
      "\t\"installdir\"\t\t\"server\"\n\t\"lastupdated\"\t\t\"1700000000\"\n\t\"SizeOnDisk\"\t\t\"1024\"\n"
      "\t\"StateFlags\"\t\t\"4\"\n"
      "\t\"InstalledDepots\"\n\t{\n\t\t\"45642101\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"1234567890\"\n"
      "\t\t\t\"size\"\t\t\"1024\"\n\t\t}\n\t}\n}\n");
  LocalManifest m;
  ASSERT_TRUE(ParseVDF(in, m));
  EXPECT_EQ(m.AppState.Appid, "4564210");
  EXPECT_EQ(m.AppState.Name, "Dedicated Server");  // keys match without regard to case
  EXPECT_EQ(m.AppState.InstallDir, "server");
  EXPECT_EQ(m.AppState.LastUpdated, 1700000000);
  EXPECT_EQ(m.AppState.SizeOnDisk, "1024");
  ASSERT_EQ(m.AppState.InstalledDepots.count("45642101"), 1u);
  EXPECT_EQ(m.AppState.InstalledDepots["45642101"].Manifest, "1234567890");
  EXPECT_EQ(m.AppState.InstalledDepots["45642101"].Size, "1024");
}

// The condition after "Beta" has to vanish: kept as a key it would take "TimeUpdated" as its
// value, and "5" would then be a key with no value.
TEST(VDF, ReadsARemoteManifestWithCommentsConditionsAndBareWords) {
  std::istringstream in(
      "\"4564210\"\n{\n  // app information\n  common { name \"Dedicated \\\"Server\\\"\" }\n"
      "  \"depots\"\n  {\n    \"branches\"\n    {\n      \"public\" { \"buildid\" \"100\" \"timeupdated\" 1700000001 }\n"
      "      \"beta\" { \"buildid\" \"101\" \"description\" \"Beta\" [$WIN32] \"TimeUpdated\" \"5\" }\n"
      "    }\n  }\n}\n");
  RemoteManifest m;
  ASSERT_TRUE(ParseVDF(in, m));
  ASSERT_EQ(m.count("4564210"), 1u);
  const auto& branches = m["4564210"].Depots.Branches;
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches.at("public").BuildID, "100");
  EXPECT_EQ(branches.at("public").TimeUpdated, 1700000001);
  EXPECT_EQ(branches.at("beta").Description, "Beta");
  EXPECT_EQ(branches.at("beta").TimeUpdated, 5);

  // ParseVDF never reads "common", so the nested bare words and escaped quotes are checked on the
  // tree itself.
  auto tree = ParseVDFTree("\"a\" { common { name \"x \\\"y\\\"\" } }");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Find("A")->Find("COMMON")->Find("name")->text, "x \"y\"");
}

TEST(VDF, Errors) {
  // want is only a part of the message, since Fail and the field checks put their own prefix in
  // front.
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"\"AppState\" { \"LastUpdated\" \"soon\" }", "invalid number \"soon\""},
           {"\"AppState\" { \"LastUpdated\" \"\" }", "invalid number"},
           {"\"AppState\" { \"appid\" { } }", "expected a value"},
           {"\"AppState\" \"text\"", "expected a map"},
           {"\"AppState\" { \"appid\" \"1\"", "\"}\" missing"},
           {"\"AppState\" { \"appid\" \"1 }", "unterminated"},
           {"\"AppState\" { } }", "unexpected \"}\""},
           {"\"AppState\"", "a value is missing"},
       }) {
    std::istringstream in(c.text);
    LocalManifest m;
    Status r = ParseVDF(in, m);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.text << ": " << r.error().Message();
  }
  // The 65th "{" exceeds the depth limit, so parsing stops there, before the missing closing
  // braces matter.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "a {";
  EXPECT_FALSE(ParseVDFTree(deep));
}

}  // namespace
}  // namespace orvalo::steamcmd
