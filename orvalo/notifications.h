#pragma once
// One server's Discord notifications: each operation reads the server's options
// afresh, sends only the events they select, and blocks its caller for at most
// the Discord client's two calls.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/discord/discord.h"
#include "orvalo/game.h"
#include "orvalo/notifications_record.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_server.h"

namespace orvalo {

extern const Error ErrWebhookURLFormat;  // "orvalo: Webhook URL format is incorrect"

// The API base the program's Discord client talks to: ORVALO_DISCORD_API_BASE
// when set, else Discord's own.
std::string DiscordAPIBase();
// The program's client over DiscordAPIBase(), made once.
std::shared_ptr<discord::Client> DefaultDiscordClient();

// The first two non-zero units among years (365 days), weeks, days, hours,
// minutes, seconds, milliseconds and microseconds: "1 hour 30 minutes".
std::string NotificationTimeSpan(Duration d);

// "Championship Event" for a championship's preset, else "Preset".
std::string PresetKind(const Preset& p);

class NotificationManager {
 public:
  struct Seams {
    std::shared_ptr<discord::Client> discord;  // empty: DefaultDiscordClient()
    std::function<Time()> now;  // empty: Time::Now
  };

  NotificationManager(std::shared_ptr<ServerStore> store, std::shared_ptr<GameServer> game, Seams seams = {});

  // The server's stored options (defaults when it has none).
  Expected<DiscordNotificationOptions> GetNotificationOptions() const;
  Status SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o);

  Status OnQuickEventStart(const Preset& preset);
  Status OnPresetStart(const Preset& preset);
  Status OnPresetScheduled(const Preset& preset, const PresetSchedule& schedule);
  // The preset is read from the store by its ID, for its current name and kind.
  Status OnReminderTimer(const Uuid& preset_id, int minutes);
  Status OnPresetUnScheduled(const Preset& preset);
  Status OnChampionshipEventStart(const std::string& championship_name, const Uuid& championship_id,
                                  bool is_practice, const Preset& preset);
  // result_links: session name to a path on this site.
  Status OnChampionshipEventEnd(const std::string& championship_name, const Uuid& championship_id,
                                const Preset& preset, const std::map<std::string, std::string>& result_links);
  // True when the sign-up event is selected (a message was attempted).
  Expected<bool> OnChampionshipSignUp(const std::string& driver, const std::string& team, const std::string& status,
                                      const std::string& championship_name, const Uuid& championship_id,
                                      bool rejected);

  static bool NotifyOn(std::string_view key, const DiscordNotificationOptions& options);
  // Reminder minutes in the order configured; bad pieces are logged and skipped.
  std::vector<int> GetNotificationReminders() const;

  Status SendMessage(const DiscordNotificationOptions& options, const std::string& title, std::string description,
                     const std::string& link);
  Status SendRawMessage(const DiscordNotificationOptions& options, const std::vector<discord::Embed>& embeds);

  static std::string BuildDiscordRoleToMention(const std::string& guild_id, int64_t role_id);

  struct DiscordWebhookAPI {
    std::shared_ptr<discord::Client> client;
    std::string id;
    std::string token;
    discord::Webhook webhook;
  };
  // Parses the options' webhook URL (only its ID and token are used) and reads the webhook.
  Expected<DiscordWebhookAPI> NewDiscordWebhookAPI(const DiscordNotificationOptions& options);

  const std::shared_ptr<ServerStore>& Store() const { return store_; }

 private:
  // Loads the options and sends when key is selected.
  Status Notify(std::string_view key, const std::string& title, std::string description,
                const std::string& link = "");
  std::string Description(const Preset& p) const;

  std::shared_ptr<ServerStore> store_;
  std::shared_ptr<GameServer> game_;
  Seams seams_;
};

std::shared_ptr<NotificationManager> NewNotificationManager(std::shared_ptr<ServerStore> store,
                                                            std::shared_ptr<GameServer> game);

}  // namespace orvalo
