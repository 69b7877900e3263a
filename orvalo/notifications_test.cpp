/*
 * Runs the notification manager against a fake Discord, a fake game and a store in a temporary
 * directory, then checks the requests the fake recorded. The fixture sets the global config, pins
 * the clock and passes the fake client in through the seams. Tests save options, call an event
 * method and compare the posted JSON, or check that no request was made. Two further tests cover
 * the time-span text and the event selection without the fixture.
 */
#include "orvalo/notifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/httpclient/testserver.h"
#include "orvalo/config.h"
#include "orvalo/config_record.h"
#include "orvalo/discord_fixture_test.h"
#include "orvalo/fixture_test.h"
#include "orvalo/preset_data.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/testing.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

using fixture::FakeDiscord;
using fixture::kWebhookURL;
constexpr const char* kToken = fixture::kWebhookToken;

// An event whose description is a little HTML.
class NTEvent : public SelfDescribedConfigData<NTEvent>, public PresetDescription {
 public:
  // The entity and the two paragraphs make the HTML conversion visible: the plain text is "Two & a
  // half", a blank line, then "laps".
  std::string Text = "<p>Two &amp; a half</p><p>laps</p>";
  std::string GetDescription(bool) const override { return Text; }
};
ORVALO_RECORD(NTEvent, ORVALO_FIELD(Text));
// Registration runs during static initialization, before any test. The comma operator turns the
// call into a value that can initialize a constant.
const bool kRegistered = (RegisterPresetData<NTEvent>(), true);

Preset RoundOne() {
  (void)kRegistered;
  Preset p = NewPreset("Round 1");
  p.Data = record::Any::Of(NTEvent());
  return p;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("notifications");
    store_ = NewManagerStore(dir_, StoreGame{}, 0);
    server_store_ = NewServerStore(store_, 0);
    // The config is global to the process, so the current one is copied here and put back in
    // TearDown. If none was set, TearDown installs a default one.
    if (const ManagerConfig* c = Config()) saved_ = *c;
    ManagerConfig cfg;
    cfg.HTTP.BaseURL = "https://race.example";
    SetConfig(cfg);
    NotificationManager::Seams seams;
    seams.discord = discord_.Client();
    // The lambda reads now_ through this, so the manager sees the fixture's fixed time and a span
    // of 90 minutes comes out exact.
    seams.now = [this] { return now_; };
    manager_ = std::make_shared<NotificationManager>(server_store_, game_.NewServer(), seams);
  }
  void TearDown() override {
    SetConfig(saved_);
    fs::remove_all(dir_);
  }
  // Gives options that would send: enabled, with a well-formed webhook URL. Tests then change the
  // one setting they are about.
  DiscordNotificationOptions Enabled(DiscordNotifyEvent on) {
    DiscordNotificationOptions o;
    o.Enable = true;
    o.DiscordWebhookURL = kWebhookURL;
    o.DiscordWebhookNotifyOn = std::move(on);
    return o;
  }
  // A failed ASSERT leaves only this helper; the test that called it carries on.
  void Save(const DiscordNotificationOptions& o) { ASSERT_TRUE(manager_->SetNotificationOptions(ctx_, o)); }

  std::string dir_;
  ManagerConfig saved_;
  fakegame::FakeGame game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerStore> server_store_;
  FakeDiscord discord_;
  Time now_ = Time::Now();
  std::shared_ptr<NotificationManager> manager_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

TEST_F(Notifications, EveryOperationSendsItsTitleForItsKeyOnly) {
  Preset round = RoundOne();
  Preset champ = NewPreset("Final");
  // A non-nil championship ID is what makes PresetKind say "Championship Event" instead of
  // "Preset".
  champ.ChampionshipID = Uuid::NewV4();
  // The reminder case passes only an ID and the manager reads the preset back from the store, so
  // this one must be saved. The other cases pass the preset itself.
  ASSERT_TRUE(store_->UpsertPreset(ctx_, champ));
  PresetSchedule in_90;
  in_90.ScheduledTime = now_.Add(Duration::Minutes(90));
  const Uuid winter = Uuid::NewV4();
  const std::string winter_link = "https://race.example/championship/" + winter.String();
  const std::string round_text = "Server Name: Fake Server\n\nTwo & a half\n\nlaps";

  // The description is what Discord receives, after the server name is put in front. Cases with an
  // empty preset description, and sign-ups, which have none, still end with the blank line that
  // follows the name. Only championship calls that pass a championship ID expect a link.
  struct Case {
    const char* key;
    std::function<Status()> send;
    std::string title, description, url;
  } cases[] = {
      {"quick_event_start", [&] { return manager_->OnQuickEventStart(round); }, "Quick Preset Started", round_text, ""},
      {"preset_start", [&] { return manager_->OnPresetStart(round); }, "Preset Started: Round 1", round_text, ""},
      {"preset_scheduled", [&] { return manager_->OnPresetScheduled(round, in_90); },
       "Preset: Round 1 Scheduled to start in 1 hour 30 minutes", round_text, ""},
      {"preset_scheduled", [&] { return manager_->OnPresetScheduled(champ, in_90); },
       "Championship Event: Final Scheduled to start in 1 hour 30 minutes", "Server Name: Fake Server\n\n", ""},
      {"preset_scheduled", [&] { return manager_->OnReminderTimer(champ.ID, 15); },
       "Reminder - Championship Event: Final starts in 15 minutes\n", "Server Name: Fake Server\n\n", ""},
      {"preset_unscheduled", [&] { return manager_->OnPresetUnScheduled(round); },
       "Preset: Round 1 has been unscheduled", round_text, ""},
      {"practice_event_start", [&] { return manager_->OnChampionshipEventStart("Winter", winter, true, round); },
       "Winter Championship Practice Event Started: Round 1", round_text, winter_link},
      {"championship_event_start",
       [&] { return manager_->OnChampionshipEventStart("Winter", winter, false, round); },
       "Winter Championship Event Started: Round 1", round_text, winter_link},
      {"championship_event_end",
       [&] { return manager_->OnChampionshipEventEnd("Winter", winter, round, {{"Race", "/results/r1"}}); },
       "Winter Championship Event Completed: Round 1",
       "Server Name: Fake Server\n\n[Race Results](https://race.example/results/r1)", winter_link},
      {"championship_sign_up",
       [&] { return manager_->OnChampionshipSignUp("Ann", "Blue", "Accepted", "Winter", winter, false).map([](bool) {}); },
       "Ann (Blue) registered to Championship: Winter (status: Accepted)", "Server Name: Fake Server\n\n",
       winter_link},
      {"championship_sign_up",
       [&] { return manager_->OnChampionshipSignUp("Bo", "", "Rejected", "Winter", winter, true).map([](bool) {}); },
       "Bo rejected from Championship: Winter (status: Rejected)", "Server Name: Fake Server\n\n",
       winter_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Save(Enabled({"session_results_race"}));  // another key: nothing goes out
    // The fake keeps its bodies across cases, so the checks compare against this count rather than
    // zero.
    size_t before = discord_.Bodies().size();
    ASSERT_TRUE(c.send());
    EXPECT_EQ(discord_.Bodies().size(), before);

    // The same call is made again with only its own key selected; together with the silent call
    // above, this shows that the key alone decides.
    Save(Enabled({c.key}));
    auto st = c.send();
    ASSERT_TRUE(st) << st.error().Message();
    auto bodies = discord_.Bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    const auto& embed = bodies.back()["embeds"][0];
    EXPECT_EQ(embed.value("title", ""), c.title);
    EXPECT_EQ(embed.value("description", ""), c.description);
    EXPECT_EQ(embed.value("url", ""), c.url);
  }
  // An entry is a method, a space and a path, so find(' ') + 1 is where the path starts. rfind
  // looks no further than that position, and finding the prefix exactly there means the path
  // begins with it. This covers the webhook lookups as well as the posts.
  for (const auto& p : discord_.Paths()) EXPECT_EQ(p.rfind("/api/webhooks/5550001/", p.find(' ') + 1), p.find(' ') + 1) << p;
}

TEST_F(Notifications, NothingIsSentWithoutStoredOptionsOrWhenDisabled) {
  // Nothing has been saved yet, so the manager works from default options, which are disabled.
  ASSERT_TRUE(manager_->OnPresetStart(RoundOne()));  // no notifications.json
  auto off = Enabled({"preset_start"});
  off.Enable = false;
  Save(off);
  ASSERT_TRUE(manager_->OnPresetStart(RoundOne()));
  // Paths rather than bodies are checked, so even the webhook lookup must not have happened.
  EXPECT_TRUE(discord_.Paths().empty());
}

// Role 42 equals the fake webhook's guild ID and so becomes @everyone, allowed through "parse".
// Role 7 is an ordinary role, named in the text and allowed through "roles".
TEST_F(Notifications, RoleMentionsAndTheirAllowedMentions) {
  struct Case {
    int64_t role;
    std::string content;
    // The empty arrays are written as json::array() because a bare {} would be null in nlohmann's
    // JSON.
    nlohmann::json mentions;
  } cases[] = {
      {42, "@everyone", {{"parse", {"everyone"}}, {"roles", nlohmann::json::array()}}},
      {7, "Attention <@&7>", {{"parse", nlohmann::json::array()}, {"roles", {"7"}}}},
      {0, "", {{"parse", nlohmann::json::array()}, {"roles", {"0"}}}},
  };
  for (const auto& c : cases) {
    auto o = Enabled({"preset_start"});
    o.DiscordRoleID = c.role;
    Save(o);
    ASSERT_TRUE(manager_->OnPresetStart(RoundOne()));
    auto body = discord_.Bodies().back();
    EXPECT_EQ(body["content"], c.content) << c.role;
    EXPECT_EQ(body["allowed_mentions"], c.mentions) << c.role;
  }
}

// Each URL fails at a different point. The first path splits into six pieces and the second into
// four, where five are needed; the third has no "://"; the fourth has the right shape, but the
// client refuses its ID "55x".
TEST_F(Notifications, BadWebhooksFailTheMessageWithoutTheToken) {
  logging::Capture log;
  struct Case {
    std::string url;
    // The third case uses null because its error is local to the implementation and cannot be
    // named here.
    const Error* is;  // null: any error
  } cases[] = {
      {"https://discord.example/api/webhooks/5550001/hook-token_XYZ/extra", &ErrWebhookURLFormat},
      {"https://discord.example/api/webhooks/hook-token_XYZ", &ErrWebhookURLFormat},
      {"discord.example/api/webhooks/5550001/hook-token_XYZ", nullptr},
      {"https://discord.example/api/webhooks/55x/hook-token_XYZ", &discord::ErrBadWebhook},
  };
  for (const auto& c : cases) {
    auto o = Enabled({"preset_start"});
    o.DiscordWebhookURL = c.url;
    Save(o);
    auto st = manager_->OnPresetStart(RoundOne());
    ASSERT_FALSE(st) << c.url;
    if (c.is) {
      EXPECT_TRUE(st.error().Is(*c.is)) << st.error().Message();
    }
    EXPECT_EQ(st.error().Message().find(kToken), std::string::npos) << st.error().Message();
  }
  // All four are refused before a request is made, so the fake has seen nothing.
  EXPECT_TRUE(discord_.Paths().empty()) << "no request for a malformed webhook";

  Save(Enabled({"preset_start"}));
  // From here the webhook URL is good and the fake answers with an error, which covers messages
  // built from a failed request rather than a failed parse.
  discord_.Fail();
  auto st = manager_->OnPresetStart(RoundOne());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("status 500"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find(kToken), std::string::npos) << st.error().Message();
  // Logs the error as a caller might, so the captured lines can be searched for the token too.
  logging::WithError(st.error()).Errorf("Failed to send preset start notification");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(Notifications, CustomTextFollowsTheDescription) {
  auto o = Enabled({"preset_start"});
  o.CustomText = "Join on **Friday**";
  Save(o);
  // The expected text pins the order: server name, description, then custom text, with a blank
  // line between them.
  ASSERT_TRUE(manager_->OnPresetStart(RoundOne()));
  EXPECT_EQ(discord_.Bodies().back()["embeds"][0]["description"],
            "Server Name: Fake Server\n\nTwo & a half\n\nlaps\n\nJoin on **Friday**");
}

TEST_F(Notifications, RemindersKeepWholeNumbersInOrder) {
  logging::Capture log;
  auto o = Enabled({});
  o.Enable = false;  // read whether or not messages are sent
  // Covers padding, a blank piece, a word, a zero and a repeated number. Only "word" is logged,
  // hence the count of one; the blank and the zero are skipped silently.
  o.Reminders = " 30 , , word, 0 ,10,-5,10";
  Save(o);
  EXPECT_EQ(manager_->GetNotificationReminders(), (std::vector<int>{30, 10, -5, 10}));
  EXPECT_EQ(log.Count("couldn't convert notification time to int"), 1u);
}

// 17 days divide into 2 weeks and 3 days. A year and a minute shows that the empty units between
// the two are passed over, and the spans under a second show that they are not rounded to seconds.
TEST(NotificationTimeSpan, FirstTwoNonZeroUnits) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::Minutes(90), "1 hour 30 minutes"},
      {Duration::Seconds(1), "1 second"},
      {Duration::Hours(24 * 17), "2 weeks 3 days"},
      {Duration::Hours(24 * 370), "1 year 5 days"},
      {Duration::Hours(24 * 365) + Duration::Minutes(1), "1 year 1 minute"},
      {Duration::Hours(1) - Duration::Milliseconds(3), "1 hour"},  // measured from a moment ago
      {Duration::Milliseconds(250), "250 milliseconds"},
      {Duration::Microseconds(2), "2 microseconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotificationTimeSpan(c.d), c.text) << c.d.String();
}

TEST(DiscordNotifyEvent, OffersEveryEventAndTakesWhatIsPosted) {
  DiscordNotifyEvent on{"preset_start", "session_results_race"};
  auto options = on.SelectOptions();
  // The count and the labels at both ends pin the list, so adding or reordering events means
  // changing this test.
  ASSERT_EQ(options.size(), 11u);
  EXPECT_EQ(options[0].Label, "Preset Scheduled");
  EXPECT_EQ(options[10].Label, "Driver Signed Up to Championship");
  std::vector<std::string> checked;
  for (const auto& o : options) {
    // Value is a variant-like field, so the key is taken out as a string; an unset Checked counts
    // as false.
    if (o.Checked.value_or(false)) checked.push_back(*o.Value.Get<std::string>());
  }
  EXPECT_EQ(checked, (std::vector<std::string>{"preset_start", "session_results_race"}));

  formulate::FormValues form{{"k", {"quick_event_start", "made_up"}}};
  ASSERT_TRUE(on.DecodeFormValue(form, "k", {"quick_event_start", "made_up"}).value());
  // The post replaces the earlier selection completely, and "made_up" is kept although no such
  // event is offered.
  EXPECT_EQ(on, (DiscordNotifyEvent{"quick_event_start", "made_up"}));
}

}  // namespace
}  // namespace orvalo
