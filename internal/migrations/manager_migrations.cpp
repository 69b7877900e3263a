/*
 * Builds the manager's migration list from one table that pairs a display name with a function. A
 * row's position is its number: after a complete run the stored StoreVersion equals the length of
 * the list, 28. New steps therefore belong at the end, since inserting or removing a row would
 * shift the number of every later one. The order also carries dependencies: step 10 creates the
 * permission groups that steps 11, 13, 22, 27 and 28 then extend, and it turns the former group
 * name set by step 1 into a group ID.
 */
#include "internal/migrations/manager_migrations.h"

namespace orvalo::migrations {

std::vector<MigrationPtr> ManagerMigrations() {
  // An empty name only leaves the step without a label. The work depends on f: step 8 has no name
  // but still runs ClearCopyrightHidingCSS, while the rows with nullptr do nothing.
  struct Step {
    const char* name;
    FuncMigration::Func f;
  };
  // Retired steps keep their places with an empty name and no work.
  const Step steps[] = {
      {"Add Admin Account", AddAdminAccount},                                              // 1
      {"Generate Config Files", GenerateConfigFiles},                                      // 2
      {"Convert Accounts To New Format", ConvertAccountsToNewFormat},                      // 3
      {"Add Discord Enabled Option", AddDiscordEnabledOption},                             // 4
      {"Add Calendar Default View Option", AddCalendarDefaultViewOption},                  // 5
      {"Switch To Using Full Discord Webhook URL as Input", UseFullDiscordWebhookURL},     // 6
      {"Update Dark Mode Theme Preference", UpdateDarkModeThemePreference},                // 7
      {"", ClearCopyrightHidingCSS},                                                       // 8
      {"", nullptr},                                                                       // 9
      {"Add Permission Groups", AddPermissionGroups},                                      // 10
      {"Add Permissions For Preset Export", AddPresetExportPermission},                    // 11
      {"", nullptr},                                                                       // 12
      {"Add Permissions For Debug Bundle Download", AddDebugBundlePermission},             // 13
      {"Add Show Wiki Guide Links Option", AddShowWikiGuideLinksOption},                   // 14
      {"Add Prevent Web Crawlers Option", AddPreventWebCrawlersOption},                    // 15
      {"Set Default Account Cookie Preferences", SetDefaultCookiePreferences},             // 16
      {"", nullptr},                                                                       // 17
      {"Migrate to Multi Server Setup", MigrateToMultiServer},                             // 18
      {"Rebuild Search Index", RebuildSearchIndex},                                        // 19
      {"Apply Server Name Settings To All Servers", ApplyServerNameSettings},              // 20
      {"Migrate Scheduled Events to Multi Server", MigrateScheduledEvents},                // 21
      {"Add Multi Server Permissions", AddMultiServerPermissions},                         // 22
      {"Add Server Process Priority Setting", AddServerProcessPriority},                   // 23
      {"Import Audit Entries", ImportAuditEntries},                                        // 24
      {"", nullptr},                                                                       // 25
      {"Add Default Preset", AddDefaultPreset},                                            // 26
      {"Add Permission For Driver Stats Pages", AddDriverStatsPermission},                 // 27
      {"Add Permission For Results Statistics Page", AddResultsStatisticsPermission},      // 28
  };
  std::vector<MigrationPtr> out;
  // Every row becomes an entry, the empty ones too, so index n - 1 of the result is step n. Each
  // call builds new migration objects.
  for (const Step& s : steps) out.push_back(std::make_shared<FuncMigration>(kManagerMigrationType, s.name, s.f));
  return out;
}

}  // namespace orvalo::migrations
