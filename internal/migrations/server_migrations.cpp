// Per-server records: server configuration files, notification options and
// per-server options, and the move to one folder per server.

#include "internal/migrations/manager_migrations.h"

#include <nlohmann/json.hpp>
#include "orvalo/manager_options_record.h"
#include "pkg/logging/logging.h"

namespace orvalo::migrations {
namespace {

constexpr std::string_view kServerOptionsFile = "serverOptions.json";

// Decodes the raw stored JSON over the game's record; null (no file) changes nothing.
Status DecodeOver(const record::Json& raw, ConfigData& d) {
  if (raw.is_null()) return Ok();
  return d.FromJSON(raw);
}

// Loads, changes and saves the notification options of one server after another. The first error
// stops the loop, and servers handled before it keep their change.
Status ForEachNotificationOptions(const Context& ctx, const Servers& servers,
                                  const std::function<void(DiscordNotificationOptions&)>& change) {
  for (const auto& server : servers) {
    auto o = server->GetNotificationOptions();
    if (!o) return Unexpected(o.error());
    change(*o);
    ORVALO_TRY(server->SetNotificationOptions(ctx, *o));
  }
  return Ok();
}

// Both parts are needed to address a webhook: an ID of 0 or an empty token counts as not
// configured.
bool HasLegacyWebhook(const DiscordNotificationOptions& o) {
  return o.DiscordWebhookID != 0 && !o.DiscordWebhookToken.empty();
}

}  // namespace

// Tests whether each server's stored options can be loaded and decoded, and writes the game's
// defaults only where that fails.
Status GenerateConfigFiles(const Context& ctx, ManagerStore&, GameDetails& game, const Servers& servers) {
  for (const auto& server : servers) {
    ConfigFile cfg = game.DefaultServerConfig();
    if (!cfg.Data) continue;
    record::Json raw;
    Status st = server->LoadServerOptions(raw);
    // Decoding here is purely a test; the filled record is dropped. A null raw value passes, so
    // such a server is not written.
    if (st) st = DecodeOver(raw, *cfg.Data);
    if (st) continue;
    // Used only in the warning below.
    std::string location = cfg.Location.empty() ? server->Path(kServerOptionsFile) : cfg.Location;
    logging::WithError(st.error())
        .Warnf("Could not load Config file: {}. Using defaults instead, if this is first run this is okay!", location);
    // Built anew because the failed decode may have left cfg partly filled.
    ConfigFile fresh = game.DefaultServerConfig();
    ORVALO_TRY(server->UpsertServerOptions(ctx, fresh.Data->ToJSON()));
  }
  return Ok();
}

// Servers without a complete webhook keep the Enable value they have.
Status AddDiscordEnabledOption(const Context& ctx, ManagerStore&, GameDetails&, const Servers& servers) {
  return ForEachNotificationOptions(ctx, servers, [](DiscordNotificationOptions& o) {
    if (HasLegacyWebhook(o)) o.Enable = true;
  });
}

// Joins the separate ID and token into one address ending, for ID 12 and token abc, in 12/abc. The
// two old fields are left in place.
Status UseFullDiscordWebhookURL(const Context& ctx, ManagerStore&, GameDetails&, const Servers& servers) {
  return ForEachNotificationOptions(ctx, servers, [](DiscordNotificationOptions& o) {
    if (HasLegacyWebhook(o)) {
      o.DiscordWebhookURL = fmt::format("https://discord.com/api/webhooks/{}/{}", o.DiscordWebhookID, o.DiscordWebhookToken);
    }
  });
}

// Moves the shared server options to the first server in the list; the others are not touched.
// With no servers it does nothing and the old file stays.
Status MigrateToMultiServer(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers) {
  if (servers.empty()) return Ok();
  const auto& first = servers.front();
  auto options = store.LoadManagerOptions();
  if (!options) return Unexpected(options.error());
  // Saved back with no change to its values, so the record is rewritten by the store's present
  // save code.
  ORVALO_TRY(store.UpsertManagerOptions(ctx, *options));

  ConfigFile cfg = game.DefaultServerConfig();
  record::Json raw;
  Status st = store.DecodeFile(kServerOptionsFile, raw);
  // With a game record the file is decoded over the defaults; without one the raw JSON is passed
  // on as it stands.
  if (st && cfg.Data) st = DecodeOver(raw, *cfg.Data);
  if (!st) {
    logging::WithError(st.error()).Warnf("Could not decode server options, some settings may not be migrated correctly");
    // A missing or unreadable file ends this step but not the migration run, hence Ok after the
    // warning. The file is not deleted in this case.
    return Ok();
  }
  ORVALO_TRY(first->UpsertServerOptions(ctx, cfg.Data ? cfg.Data->ToJSON() : raw));
  // The old file goes only after the first server has its copy, so a failed save loses nothing.
  auto deleted = store.DeleteFile(ctx, kServerOptionsFile);
  if (!deleted && !deleted.error().Is(ErrFileNotFound)) return deleted;
  return Ok();
}

// Starts from the default per-server options and saves them over whatever each server had. The
// manager's two name settings are copied only when its template is not empty, so a blank template
// leaves both defaults standing.
Status ApplyServerNameSettings(const Context& ctx, ManagerStore& store, GameDetails&, const Servers& servers) {
  auto manager = store.LoadManagerOptions();
  if (!manager) return Unexpected(manager.error());
  for (const auto& server : servers) {
    PerServerOptions o = DefaultPerServerOptions();
    if (!manager->ServerNameTemplate.empty()) {
      o.ServerName.UseServerNameTemplate = manager->UseServerNameTemplate;
      o.ServerName.ServerNameTemplate = manager->ServerNameTemplate;
    }
    ORVALO_TRY(server->UpsertPerServerOptions(ctx, o));
  }
  return Ok();
}

// Loads the existing options first, so that the other per-server settings survive the save.
Status AddServerProcessPriority(const Context& ctx, ManagerStore&, GameDetails&, const Servers& servers) {
  for (const auto& server : servers) {
    auto o = server->LoadPerServerOptions();
    if (!o) return Unexpected(o.error());
    o->ProcessManagement.ServerProcessPriority = 3;
    ORVALO_TRY(server->UpsertPerServerOptions(ctx, *o));
  }
  return Ok();
}

}  // namespace orvalo::migrations
