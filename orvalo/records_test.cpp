// Every described record type linked into the manager: names unique, tags parse,
// JSON keys unique after flattening, and the stored form reads back as written.
#include <gtest/gtest.h>

#include "libs/audit/audit.h"
#include "libs/record/json.h"
#include "orvalo/accounts_record.h"
#include "orvalo/autofill_record.h"
#include "orvalo/groups_record.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/notifications_record.h"
#include "orvalo/per_server_options_record.h"
#include "orvalo/presets_record.h"

namespace orvalo {
namespace {

TEST(RecordsTest, EveryDescribedTypeIsSound) {
  auto all = record::Registered();
  EXPECT_GE(all.size(), 15u);
  for (const record::Type* t : all) {
    for (const std::string& p : record::Check(*t)) ADD_FAILURE() << p;
    // A zero value encodes, and decoding it over a fresh value gives the same text.
    void* v = t->ops.construct();
    auto text = record::Encode(record::Ref(t, v));
    ASSERT_TRUE(text.has_value()) << t->name;
    void* w = t->ops.construct();
    ASSERT_TRUE(record::Decode(*text, record::Ref(t, w)).has_value()) << t->name;
    EXPECT_EQ(record::Encode(record::Ref(t, w)).value(), *text) << t->name;
    t->ops.destroy(v);
    t->ops.destroy(w);
  }
}

TEST(RecordsTest, SecretsAreMarked) {
  const auto& keys = record::SecretKeys();
  for (const char* k : {"DiscordWebhookURL", "discordWebhookToken", "PasswordHash", "PasswordSalt", "DefaultPassword",
                        "HashedValidator"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
}

TEST(RecordsTest, ManagerOptionsFlattenEmbeddedGroups) {
  std::vector<std::string> keys;
  for (const auto& f : record::TypeOf<ManagerOptions>().Flat()) keys.emplace_back(f.json_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Theme", "CustomCSS", "calendarDefaultView", "ShowWikiGuideLinks",
                                            "UseShortenedDriverNames", "faviconURL", "PreventWebCrawlers",
                                            "APIAccessControlAllowOrigin", "darkMode", "showEventNameInServerLobby",
                                            "serverNameTemplate"}));
  ManagerOptions o = NewManagerOptions("G");
  EXPECT_EQ(record::Ref::Of(o).Field("Theme").As<ThemeType>(), "auto");
}

}  // namespace
}  // namespace orvalo
