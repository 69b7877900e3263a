/*
 * Turns server events into Discord webhook messages. An event method builds a title, a description
 * and sometimes a link; the manager then loads the stored options and goes on only if the event's
 * key is selected. SendMessage adds the server name and the custom text, and SendRawMessage looks
 * up the webhook, adds the role mention and posts. All of this runs in the caller's thread, and
 * failures come back as the returned status, with no retry or queue. The code also converts the
 * event selection to and from form values and JSON, and reads the reminder list.
 */
#include "orvalo/notifications.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "libs/core/strings.h"
#include "libs/htmlutil/text.h"
#include "orvalo/config.h"
#include "pkg/logging/logging.h"
#include "orvalo/notifications_record.h"

namespace orvalo {

// The header's extern declaration gives this const external linkage, so callers and tests can
// match a returned error against it with Is.
const Error ErrWebhookURLFormat = Error::New("orvalo: Webhook URL format is incorrect");

namespace {

// Never echoes the URL: it holds the webhook's token.
const Error ErrWebhookURLParse = Error::New("orvalo: Webhook URL does not parse");

// The path of an http(s) URL, without its query or fragment.
Expected<std::string_view> URLPath(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Unexpected(ErrWebhookURLParse);
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return Unexpected(ErrWebhookURLParse);
  std::string_view rest = url.substr(scheme_end + 3);
  size_t host_end = rest.find_first_of("/?#");
  // A URL with nothing between "://" and the next delimiter has no host and is refused.
  if (host_end == 0 || rest.empty()) return Unexpected(ErrWebhookURLParse);
  // A bare host is a valid URL with an empty path; NewDiscordWebhookAPI then refuses it for its
  // piece count, with ErrWebhookURLFormat.
  if (host_end == std::string_view::npos) return std::string_view();
  rest = rest.substr(host_end);
  return rest.substr(0, rest.find_first_of("?#"));
}

// With no config or no base URL the link is empty, so the embed carries no address. The base is
// joined to a path that starts with a slash, so it should not end in one.
std::string ChampionshipLink(const Uuid& id) {
  const ManagerConfig* cfg = Config();
  if (!cfg || cfg->HTTP.BaseURL.empty()) return "";
  return cfg->HTTP.BaseURL + "/championship/" + id.String();
}

std::string BaseURL() {
  const ManagerConfig* cfg = Config();
  return cfg ? cfg->HTTP.BaseURL : "";
}

}  // namespace

// ---- The notify-event option list ----

const std::vector<NotifyEventOption>& NotifyEventOptions() {
  // The keys must match the strings the On methods pass to Notify and NotifyOn, and saved
  // selections hold them too, so renaming one silently drops that event for servers that had it
  // selected. Labels are only shown in the form.
  static const std::vector<NotifyEventOption> options = {
      {"preset_scheduled", "Preset Scheduled"},
      {"preset_unscheduled", "Preset Unscheduled"},
      {"preset_start", "Preset Start"},
      {"quick_event_start", "Quick Preset Start"},
      {"practice_event_start", "Championship Practice Event Start"},
      {"championship_event_start", "Championship Event Start"},
      {"championship_event_end", "Championship Event End"},
      {"session_results_practice", "Session Results - Practice"},
      {"session_results_qualifying", "Session Results - Qualifying"},
      {"session_results_race", "Session Results - Race"},
      {"championship_sign_up", "Driver Signed Up to Championship"},
  };
  return options;
}

std::vector<formulate::Option> DiscordNotifyEvent::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const auto& o : NotifyEventOptions()) {
    auto opt = formulate::Option::Of(std::string(o.key), std::string(o.label));
    // A selected key that is not in the option list is ignored here, so it yields no option.
    opt.Checked = std::find(begin(), end(), o.key) != end();
    out.push_back(std::move(opt));
  }
  return out;
}

// Takes the key out of form and replaces the whole selection. Values are not checked against
// NotifyEventOptions, so an unlisted key is kept.
Expected<bool> DiscordNotifyEvent::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                   const std::vector<std::string>& values) {
  if (auto it = form.find(std::string(key)); it != form.end()) form.erase(it);
  static_cast<std::vector<std::string>&>(*this) = values;
  return true;
}

Status OrvaloToJson(const DiscordNotifyEvent& v, record::JsonWriter& w) {
  w.BeginArray();
  for (const auto& k : v) w.String(k);
  w.EndArray();
  return Ok();
}

Status OrvaloFromJson(DiscordNotifyEvent& v, const record::Json& j) {
  // Keys are gathered in a local list first, so a decode error leaves v as it was. JSON null
  // counts as an empty selection, while a non-array or a non-string element is an error.
  std::vector<std::string> keys;
  if (!j.is_null()) {
    if (!j.is_array()) return Unexpected(record::ErrDecode);
    for (const auto& k : j) {
      if (!k.is_string()) return Unexpected(record::ErrDecode);
      keys.push_back(k.get<std::string>());
    }
  }
  v = DiscordNotifyEvent(std::move(keys));
  return Ok();
}

// ---- Helpers ----

std::string DiscordAPIBase() {
  const char* env = std::getenv("ORVALO_DISCORD_API_BASE");
  // A variable that is set but empty counts as unset.
  return env && *env ? std::string(env) : std::string(discord::kDefaultAPIBase);
}

std::shared_ptr<discord::Client> DefaultDiscordClient() {
  // The static is initialized on the first call, once even if several threads arrive together. The
  // environment is read only then, so later changes to the variable do not reach this client.
  static const std::shared_ptr<discord::Client> client = std::make_shared<discord::Client>(DiscordAPIBase());
  return client;
}

// Splits the span greedily from the largest unit down and stops after two non-zero ones, which
// need not be neighbours: 370 days is 1 year, 0 weeks and 5 days, giving "1 year 5 days".
std::string NotificationTimeSpan(Duration d) {
  int64_t ns = d.Count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  // A span measured from now is a few microseconds short of what was meant.
  constexpr int64_t kSecond = 1'000'000'000;
  // Rounds to the nearest second, but only from one second up, so shorter spans keep their
  // milliseconds. One hour less 3 ms is 3599.997 s; adding half a second and cutting gives 3600 s,
  // so "1 hour" rather than "59 minutes 59 seconds".
  if (ns >= kSecond) ns = (ns + kSecond / 2) / kSecond * kSecond;
  struct Unit {
    int64_t ns;
    const char* word;
  };
  // The order matters: each pass takes whole units and leaves the remainder to the smaller ones
  // below it.
  static constexpr Unit units[] = {
      {365 * 24 * 3600 * kSecond, "year"}, {7 * 24 * 3600 * kSecond, "week"}, {24 * 3600 * kSecond, "day"},
      {3600 * kSecond, "hour"},           {60 * kSecond, "minute"},          {kSecond, "second"},
      {1'000'000, "millisecond"},         {1'000, "microsecond"},
  };
  std::string out;
  int parts = 0;
  for (const auto& u : units) {
    int64_t n = ns / u.ns;
    ns %= u.ns;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}{}", n, u.word, n == 1 ? "" : "s");
    if (++parts == 2) break;
  }
  // Reached for zero and for spans under a microsecond. It comes before the sign is added, so a
  // tiny negative span has no minus.
  if (out.empty()) return "0 seconds";
  return sign + out;
}

std::string PresetKind(const Preset& p) { return p.ChampionshipID.IsNil() ? "Preset" : "Championship Event"; }

// ---- NotificationManager ----

NotificationManager::NotificationManager(std::shared_ptr<ServerStore> store, std::shared_ptr<GameServer> game,
                                         Seams seams)
    : store_(std::move(store)), game_(std::move(game)), seams_(std::move(seams)) {
  // Builds the static option list when the manager is created rather than on its first use.
  NotifyEventOptions();
}

Expected<DiscordNotificationOptions> NotificationManager::GetNotificationOptions() const {
  return store_->GetNotificationOptions();
}

Status NotificationManager::SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o) {
  return store_->SetNotificationOptions(ctx, o);
}

// An exact, case-sensitive match. It looks at the selection alone; Enable and the webhook URL are
// checked later, in SendMessage and SendRawMessage.
bool NotificationManager::NotifyOn(std::string_view key, const DiscordNotificationOptions& options) {
  const auto& keys = options.DiscordWebhookNotifyOn;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A description that cannot be converted is logged and replaced by an empty one, so the
// notification still goes out. Callers that pass the result to Notify evaluate it first, so the
// conversion runs even for an event that is not selected.
std::string NotificationManager::Description(const Preset& p) const {
  auto text = htmlutil::HTMLToText(p.Description(true));
  if (!text) {
    logging::WithError(text.error()).Errorf("Could not decode preset description for notification");
    return "";
  }
  return *text;
}

// An unselected event returns Ok just like a sent one, so callers cannot tell the two apart; only
// a failed load or send is an error.
Status NotificationManager::Notify(std::string_view key, const std::string& title, std::string description,
                                   const std::string& link) {
  auto options = GetNotificationOptions();
  if (!options) return Unexpected(options.error());
  if (!NotifyOn(key, *options)) return Ok();
  return SendMessage(*options, title, std::move(description), link);
}

Status NotificationManager::OnQuickEventStart(const Preset& preset) {
  return Notify("quick_event_start", "Quick Preset Started", Description(preset));
}

Status NotificationManager::OnPresetStart(const Preset& preset) {
  return Notify("preset_start", fmt::format("Preset Started: {}", preset.Name), Description(preset));
}

Status NotificationManager::OnPresetScheduled(const Preset& preset, const PresetSchedule& schedule) {
  // The span in the title is measured from this moment, and the seam lets tests pin it. A schedule
  // 90 minutes ahead reads "1 hour 30 minutes"; one already past gets a leading minus.
  Time now = seams_.now ? seams_.now() : Time::Now();
  return Notify("preset_scheduled",
                fmt::format("{}: {} Scheduled to start in {}", PresetKind(preset), preset.Name,
                            NotificationTimeSpan(schedule.ScheduledTime.Sub(now))),
                Description(preset));
}

// Reminders share the "preset_scheduled" key and have none of their own. The check is made here
// instead of through Notify so that the preset is read only when a message is wanted; a preset
// that can't be found is then an error. The time in the title is the minutes argument, not a fresh
// measurement.
Status NotificationManager::OnReminderTimer(const Uuid& preset_id, int minutes) {
  auto options = GetNotificationOptions();
  if (!options) return Unexpected(options.error());
  if (!NotifyOn("preset_scheduled", *options)) return Ok();
  auto preset = store_->Manager().FindPresetByID(preset_id.String());
  if (!preset) return Unexpected(preset.error());
  return SendMessage(*options,
                     fmt::format("Reminder - {}: {} starts in {}\n", PresetKind(*preset), preset->Name,
                                 NotificationTimeSpan(Duration::Minutes(minutes))),
                     Description(*preset), "");
}

Status NotificationManager::OnPresetUnScheduled(const Preset& preset) {
  return Notify("preset_unscheduled", fmt::format("{}: {} has been unscheduled", PresetKind(preset), preset.Name),
                Description(preset));
}

Status NotificationManager::OnChampionshipEventStart(const std::string& championship_name,
                                                     const Uuid& championship_id, bool is_practice,
                                                     const Preset& preset) {
  // The flag picks both the key and the title. The spaces belong to the inserted word: " Practice
  // " gives "Championship Practice Event", and a single " " gives "Championship Event".
  return Notify(is_practice ? "practice_event_start" : "championship_event_start",
                fmt::format("{} Championship{}Event Started: {}", championship_name, is_practice ? " Practice " : " ",
                            preset.Name),
                Description(preset), ChampionshipLink(championship_id));
}

Status NotificationManager::OnChampionshipEventEnd(const std::string& championship_name,
                                                   const Uuid& championship_id, const Preset& preset,
                                                   const std::map<std::string, std::string>& result_links) {
  std::string lines;
  std::string base = BaseURL();
  for (const auto& [session, path] : result_links) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("[{} Results]({}{})", session, base, path);
  }
  return Notify("championship_event_end",
                fmt::format("{} Championship Event Completed: {}", championship_name, preset.Name), std::move(lines),
                ChampionshipLink(championship_id));
}

Expected<bool> NotificationManager::OnChampionshipSignUp(const std::string& driver, const std::string& team,
                                                         const std::string& status,
                                                         const std::string& championship_name,
                                                         const Uuid& championship_id, bool rejected) {
  // Loads and checks the options itself, since Notify's status could not tell the caller whether
  // the event was selected. SendMessage also returns Ok when notifications are disabled or no URL
  // is set, so true means selected, not delivered.
  auto options = GetNotificationOptions();
  if (!options) return Unexpected(options.error());
  if (!NotifyOn("championship_sign_up", *options)) return false;
  const char* verb = rejected ? "rejected from" : "registered to";
  std::string title =
      team.empty() ? fmt::format("{} {} Championship: {} (status: {})", driver, verb, championship_name, status)
                   : fmt::format("{} ({}) {} Championship: {} (status: {})", driver, team, verb, championship_name,
                                 status);
  ORVALO_TRY(SendMessage(*options, title, "", ChampionshipLink(championship_id)));
  return true;
}

// Reads the list whatever Enable says. A failed load is logged and gives no reminders.
std::vector<int> NotificationManager::GetNotificationReminders() const {
  std::vector<int> out;
  auto options = GetNotificationOptions();
  if (!options) {
    logging::WithError(options.error()).Errorf("couldn't load server options");
    return out;
  }
  for (std::string_view piece : Split(options->Reminders, ',')) {
    piece = Trim(piece, " \t\n\r");
    if (piece.empty()) continue;
    int n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // from_chars stops at the first character it can't use, so the end pointer is compared too:
    // "15m" parses 15 but leaves "m" and is rejected. Out-of-range numbers fail through ec. One
    // bad piece does not stop the rest.
    if (ec != std::errc() || p != piece.data() + piece.size()) {
      logging::WithError(Error::Format("orvalo: \"{}\" is not a whole number of minutes", piece))
          .Errorf("couldn't convert notification time to int");
      continue;
    }
    // Zero is dropped without a log line. Repeated values stay, in the order written.
    if (n != 0) out.push_back(n);
  }
  return out;
}

Status NotificationManager::SendMessage(const DiscordNotificationOptions& options, const std::string& title,
                                        std::string description, const std::string& link) {
  if (!options.Enable || options.DiscordWebhookURL.empty()) return Ok();
  // The custom text goes on before the server name goes in front, so the final order is server
  // name, description, custom text, with a blank line between them.
  if (!options.CustomText.empty()) description += "\n\n" + options.CustomText;
  if (game_) {
    ConfigFile server_options = game_->DefaultServerConfig();
    record::Json stored;
    // The name is taken from the default config overlaid with the stored options. When nothing is
    // stored, the defaults serve alone. If the load or the overlay fails, the message is sent
    // without the "Server Name" line instead of being dropped.
    bool loaded = store_->LoadServerOptions(stored).has_value();
    if (loaded && !stored.is_null() && server_options.Data) {
      loaded = server_options.Data->FromJSON(nlohmann::json::parse(stored.dump())).has_value();
    }
    if (loaded) description = "Server Name: " + game_->ServerName(server_options) + "\n\n" + description;
  }
  discord::Embed embed;
  embed.Title = title;
  embed.Description = std::move(description);
  embed.URL = link;
  return SendRawMessage(options, {std::move(embed)});
}

// The comparison is done on text because the guild ID is a string. For guild "42", role 42 gives
// "@everyone" and role 7 gives "Attention <@&7>".
std::string NotificationManager::BuildDiscordRoleToMention(const std::string& guild_id, int64_t role_id) {
  if (std::to_string(role_id) == guild_id) return "@everyone";
  return fmt::format("Attention <@&{}>", role_id);
}

Expected<NotificationManager::DiscordWebhookAPI> NotificationManager::NewDiscordWebhookAPI(
    const DiscordNotificationOptions& options) {
  auto path = URLPath(options.DiscordWebhookURL);
  if (!path) return Unexpected(path.error());
  auto pieces = Split(*path, '/');
  // The path starts with a slash, so the first piece is empty: "/api/webhooks/ID/token" splits
  // into "", "api", "webhooks", "ID" and "token". That makes five, with the ID at index 3 and the
  // token at 4. Host and path prefix are not used; requests go to the client's own API base.
  if (pieces.size() != 5) return Unexpected(ErrWebhookURLFormat);
  DiscordWebhookAPI api;
  api.client = seams_.discord ? seams_.discord : DefaultDiscordClient();
  api.id = std::string(pieces[3]);
  api.token = std::string(pieces[4]);
  // This request comes before every post because the reply carries the guild ID, which
  // SendRawMessage needs to tell @everyone from an ordinary role.
  auto hook = api.client->GetWebhookWithToken(Context(), api.id, api.token);
  if (!hook) return Unexpected(hook.error());
  api.webhook = std::move(*hook);
  return api;
}

Status NotificationManager::SendRawMessage(const DiscordNotificationOptions& options,
                                           const std::vector<discord::Embed>& embeds) {
  // Repeats SendMessage's check because this method is public and can be called directly.
  if (!options.Enable || options.DiscordWebhookURL.empty()) return Ok();
  auto api = NewDiscordWebhookAPI(options);
  if (!api) return Unexpected(api.error());
  discord::WebhookMessage m;
  m.Embeds = embeds;
  std::string role = std::to_string(options.DiscordRoleID);
  // The text mention and the allowed mentions below must agree, because Discord pings only what
  // the allowed mentions permit. Both therefore make the same comparison with the guild ID.
  if (options.DiscordRoleID != 0) m.Content = BuildDiscordRoleToMention(api->webhook.GuildID, options.DiscordRoleID);
  // The guild's own ID is its @everyone role, which Discord allows only through "everyone".
  if (options.DiscordRoleID != 0 && role == api->webhook.GuildID) {
    m.Mentions.Parse = {"everyone"};
  } else {
    m.Mentions.Roles = {role};
  }
  return api->client->ExecuteWebhook(Context(), api->id, api->token, m);
}

std::shared_ptr<NotificationManager> NewNotificationManager(std::shared_ptr<ServerStore> store,
                                                            std::shared_ptr<GameServer> game) {
  return std::make_shared<NotificationManager>(std::move(store), std::move(game));
}

// The counterpart of ORVALO_RECORD_EXTERN in the header, where the fields are listed.
ORVALO_RECORD_DEFINE(DiscordNotificationOptions);

}  // namespace orvalo
