#pragma once
// The core's permission keys, registered with PermissionsApp() in this order
// while the program initialises (one translation unit, so the order holds);
// "gridwarden" and "multi-server" are active, "hosted" never is.

#include <vector>

#include "libs/permissions/permissions.h"

namespace orvalo {

extern const permissions::Permission PermissionAutoFillEntrantsManage;
extern const permissions::Permission PermissionQuickEventCreate;
extern const permissions::Permission PermissionPresetList;
extern const permissions::Permission PermissionPresetEdit;
extern const permissions::Permission PermissionPresetDelete;
extern const permissions::Permission PermissionPresetExport;
extern const permissions::Permission PermissionPresetEditDefault;
extern const permissions::Permission PermissionCalendarView;
extern const permissions::Permission PermissionCalendarFeed;
extern const permissions::Permission PermissionServerProcessManage;
extern const permissions::Permission PermissionServerLogsView;
extern const permissions::Permission PermissionServerLogsDownload;
extern const permissions::Permission PermissionServerLogsDownloadDebugBundle;
extern const permissions::Permission PermissionServerOptionsEdit;
extern const permissions::Permission PermissionAuditLogsView;
extern const permissions::Permission PermissionAccountsManage;
extern const permissions::Permission PermissionHostedUpdateNotifications;
extern const permissions::Permission PermissionHostedSteamUpdateServer;
extern const permissions::Permission PermissionAddServers;
extern const permissions::Permission PermissionDeleteServers;

// The core's keys in registration order.
const std::vector<permissions::Permission>& CorePermissions();

}  // namespace orvalo
