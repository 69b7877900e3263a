#pragma once
// The manager's own data migrations, in their fixed order, and the pieces of
// other packages they rely on.

#include <string>
#include <string_view>
#include <vector>

#include "internal/migrations/migrations.h"
#include "orvalo/groups_record.h"

namespace orvalo::migrations {

// The manager's list: 28 migrations of type "Gridwarden". Positions never move;
// retired steps stay as no-ops.
std::vector<MigrationPtr> ManagerMigrations();

// The built-in permission groups' fixed IDs.
extern const GroupID NoAccessGroupID;
extern const GroupID PublicGroupID;
extern const GroupID ReadGroupID;
extern const GroupID WriteGroupID;
extern const GroupID DeleteGroupID;
extern const GroupID AdminGroupID;

// Accounts with one of these addresses are named "admin" when converted.
const std::vector<std::string>& SupportEmailAddresses();

// Whether a custom style sheet hides or changes the footer's copyright notice.
bool CustomCSSHidesCopyright(std::string_view css);

// A group holds a key when its set has it or it is the Admin group, and the key's
// namespace (if any) is active.
bool GroupHasPermission(const Group& g, std::string_view key);

// The individual migrations, in list order.
Status AddAdminAccount(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status GenerateConfigFiles(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status ConvertAccountsToNewFormat(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddDiscordEnabledOption(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddCalendarDefaultViewOption(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status UseFullDiscordWebhookURL(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status UpdateDarkModeThemePreference(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status ClearCopyrightHidingCSS(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddPermissionGroups(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddPresetExportPermission(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddDebugBundlePermission(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddShowWikiGuideLinksOption(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddPreventWebCrawlersOption(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status SetDefaultCookiePreferences(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status MigrateToMultiServer(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status RebuildSearchIndex(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status ApplyServerNameSettings(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status MigrateScheduledEvents(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddMultiServerPermissions(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddServerProcessPriority(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status ImportAuditEntries(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddDefaultPreset(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddDriverStatsPermission(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers);
Status AddResultsStatisticsPermission(const Context& ctx, ManagerStore& store, GameDetails& game,
                                      const Servers& servers);

}  // namespace orvalo::migrations
