/*
 * Runs GetEventName against a real store in a temporary directory, so options take the same way
 * through disk as in use. One test relies on nothing having been saved, the other saves a template
 * for each case and then damages the file. Both halves of the returned pair are checked, since a
 * fallback name looks the same with or without an error.
 */
#include "orvalo/event_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"

namespace orvalo {
namespace {
namespace fs = std::filesystem;

class EventNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("event-name");
    store_ = NewManagerStore(dir_, StoreGame{}, 0);
    server_ = NewServerStore(store_, 0);
    preset_.Name = "Sunday Sprint";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void SetTemplate(bool on, const std::string& text) {
    PerServerOptions o;
    o.ServerName.UseServerNameTemplate = on;
    o.ServerName.ServerNameTemplate = text;
    ASSERT_TRUE(server_->UpsertPerServerOptions(ctx_, o));
  }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerStore> server_;
  Preset preset_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

TEST_F(EventNameTest, DefaultTemplateNamesTheChampionshipOrElseTheEvent) {
  // No options have been saved here, so this also shows that the template is on by default.
  EXPECT_EQ(GetEventName(*server_, preset_, "Night Owls", "").first, "Night Owls - Sunday Sprint");
  auto [name, err] = GetEventName(*server_, preset_, "Night Owls", "Winter Cup");
  EXPECT_EQ(name, "Night Owls - Winter Cup");
  EXPECT_FALSE(err);
}

TEST_F(EventNameTest, EveryFailureFallsBackToTheServerName) {
  struct Case {
    const char* what;
    bool on;
    std::string text;
    std::string want;
    bool error;
  };
  // A missing template name parses and fails only when executed, which separates the last two
  // cases.
  for (const Case& c : {
           Case{"switched off", false, "{{ .EventName }}", "Night Owls", false},
           Case{"plain text, not HTML", true, "<b>{{ .ServerName }}</b> & {{ .EventName }}",
                "<b>Night Owls</b> & Sunday Sprint", false},
           Case{"parse error", true, "{{ .ServerName", "Night Owls", true},
           Case{"execution error", true, "{{ template \"missing\" }}", "Night Owls", true},
       }) {
    SetTemplate(c.on, c.text);
    auto [name, err] = GetEventName(*server_, preset_, "Night Owls", "");
    EXPECT_EQ(name, c.want) << c.what;
    EXPECT_EQ(err.has_value(), c.error) << c.what;
  }

  // A stored options file that does not decode.
  fs::path file = fs::path(dir_) / "servers" / "server_0" / "perServerOptions.json";
  // The saves in the loop created this file; the check makes sure the write below damages the one
  // the store reads.
  ASSERT_TRUE(fs::exists(file));
  std::ofstream(file) << "{not json";
  // A new store over the same directory has to read the damaged file, whatever the first one may
  // still hold in memory.
  auto fresh = NewServerStore(NewManagerStore(dir_, StoreGame{}, 0), 0);
  auto [name, err] = GetEventName(*fresh, preset_, "Night Owls", "");
  EXPECT_EQ(name, "Night Owls");
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace orvalo
