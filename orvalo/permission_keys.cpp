/*
 * Registers the core's permission keys while static objects are initialised, then switches on two
 * namespaces. Each definition calls NewKey, which reaches the registry through PermissionsApp();
 * that builds it on first use, so no other unit has to be initialised first. Objects in one
 * translation unit are initialised from top to bottom, so moving a definition changes the
 * registration order. CorePermissions returns the same keys as a list.
 */
#include "orvalo/permission_keys.h"

#include "orvalo/permissions_app.h"

namespace orvalo {

using permissions::Permission;
using permissions::Type;

// A constant expression, so the function pointer is ready before the first key below is
// initialised.
constexpr auto NewKey = RegisterPermission;

// Registration order is the order of these definitions (one translation unit).
const Permission PermissionAutoFillEntrantsManage =
    NewKey(Type::Write, "autofill-entrants.autofill-entrants.manage", "Manage AutoFill Entrants.");
const Permission PermissionQuickEventCreate =
    NewKey(Type::Write, "gridwarden.quick-event.create", "Create and start Quick Presets.");
const Permission PermissionPresetList =
    NewKey(Type::Read, "gridwarden.preset.list", "List preset events and view their settings via the details popup.");
const Permission PermissionPresetEdit = NewKey(Type::Write, "gridwarden.preset.edit", "Edit and schedule preset events.");
const Permission PermissionPresetDelete = NewKey(Type::Delete, "gridwarden.preset.delete", "Delete preset events.");
const Permission PermissionPresetExport = NewKey(Type::Write, "gridwarden.preset.export", "Export preset events.");
const Permission PermissionPresetEditDefault =
    NewKey(Type::Admin, "gridwarden.preset.edit-default", "Edit the default preset settings");
const Permission PermissionCalendarView =
    NewKey(Type::Read, "gridwarden.calendar.view", "View the calendar page and any events that are scheduled.");
const Permission PermissionCalendarFeed =
    NewKey(Type::Read, "gridwarden.calendar.feed", "Allows access to the iCal event feed from Gridwarden.");
const Permission PermissionServerProcessManage =
    NewKey(Type::Write, "gridwarden.server-process.manage",
        "Start, schedule, stop and restart any event running on the server.");
// Registered as Write although it only views, unlike the calendar and preset list, which are Read.
// The type is chosen for each key and does not follow from the verb in its name.
const Permission PermissionServerLogsView =
    NewKey(Type::Write, "gridwarden.server-logs.view", "View the logs for the Gridwarden and game server.");
const Permission PermissionServerLogsDownload =
    NewKey(Type::Admin, "gridwarden.server-logs.download", "Download the logs for the Gridwarden and game server.");
const Permission PermissionServerLogsDownloadDebugBundle =
    NewKey(Type::Admin, "gridwarden.server-logs.download-debug-bundle",
        "Download full Gridwarden and game server debug bundle.");
const Permission PermissionServerOptionsEdit =
    NewKey(Type::Admin, "gridwarden.server-options.edit", "Edit Server Options and Manager Options.");
const Permission PermissionAuditLogsView =
    NewKey(Type::Admin, "gridwarden.audit-logs.view", "View Audit Log actions and download them as a CSV file.");
const Permission PermissionAccountsManage =
    NewKey(Type::Admin, "gridwarden.accounts.manage", "Create, edit and delete accounts and groups.");
// This key and the next start with "hosted", a namespace that the activation below does not name.
const Permission PermissionHostedUpdateNotifications =
    NewKey(Type::Admin, "hosted.gridwarden.update-notifications", "View Gridwarden update notifications.");
const Permission PermissionHostedSteamUpdateServer =
    NewKey(Type::Admin, "hosted.steam.update-server",
        "Allows the game server to be updated via the web UI, and workshop mods (if compatible) to be installed.");
const Permission PermissionAddServers =
    NewKey(Type::Admin, "multi-server.servers.add-servers", "Add new servers to the Gridwarden.");
const Permission PermissionDeleteServers =
    NewKey(Type::Admin, "multi-server.servers.delete-servers", "Delete servers from the Gridwarden.");

namespace {
// After the keys. "hosted" stays off, so nobody, Admin included, holds its keys.
const bool kNamespacesActive = [] {
  // Namespaces are matched to the first part of a key. The call names neither "hosted" nor
  // "autofill-entrants", which begin three of the keys above.
  PermissionsApp().AddActiveNamespaces({"gridwarden", "multi-server"});
  // The value has no meaning; it gives the constant something to hold, so that the call above runs
  // during initialisation.
  return true;
}();
}  // namespace

// Call this only once the keys of this unit are initialised. The list copies them on the first
// call and keeps those copies, so a call from an earlier static initialiser would store keys that
// were not yet constructed.
const std::vector<Permission>& CorePermissions() {
  (void)kNamespacesActive;
  // Kept by hand: a new key must be added here as well, at the place matching its definition, as
  // nothing else ties the list to the registration order. It is built once, and later calls return
  // a reference to the same vector.
  static const std::vector<Permission> keys = {
      PermissionAutoFillEntrantsManage,  PermissionQuickEventCreate,
      PermissionPresetList,              PermissionPresetEdit,
      PermissionPresetDelete,            PermissionPresetExport,
      PermissionPresetEditDefault,       PermissionCalendarView,
      PermissionCalendarFeed,            PermissionServerProcessManage,
      PermissionServerLogsView,          PermissionServerLogsDownload,
      PermissionServerLogsDownloadDebugBundle, PermissionServerOptionsEdit,
      PermissionAuditLogsView,           PermissionAccountsManage,
      PermissionHostedUpdateNotifications, PermissionHostedSteamUpdateServer,
      PermissionAddServers,              PermissionDeleteServers,
  };
  return keys;
}

}  // namespace orvalo
