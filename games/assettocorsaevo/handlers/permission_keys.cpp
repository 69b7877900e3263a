/*
 * Registers the game's permission keys while its constants are initialised and hands them out as
 * one list. Each constant keeps what the registration returned, and GamePermissions copies the
 * four into a list in the same order.
 */
#include "games/assettocorsaevo/handlers/permission_keys.h"

#include "orvalo/permissions_app.h"

namespace orvalo::assettocorsaevo {

using permissions::Permission;
using permissions::Type;

constexpr auto NewKey = RegisterPermission;

// One translation unit, so the registration order is the order below.
const Permission PermissionBalanceOfPerformanceEdit =
    NewKey(Type::Write, "assetto-corsa-evo.balance-of-performance.edit", "Edit Balance of Performance Presets");
const Permission PermissionBalanceOfPerformanceDelete =
    NewKey(Type::Delete, "assetto-corsa-evo.balance-of-performance.delete", "Delete Balance of Performance Presets");
const Permission PermissionCarListView = NewKey(Type::Read, "assetto-corsa-evo.car-list.view", "View Car List");
const Permission PermissionCrashDumpsView =
    NewKey(Type::Write, "assetto-corsa-evo.crash-dumps.view", "View and download server crash dump files");

const std::vector<Permission>& GamePermissions() {
  // Filled once, on the first call, with copies of the constants, so the first call must come
  // after they are initialised. A new key has to be added here as well as above.
  static const std::vector<Permission> keys = {PermissionBalanceOfPerformanceEdit,
                                               PermissionBalanceOfPerformanceDelete, PermissionCarListView,
                                               PermissionCrashDumpsView};
  return keys;
}

}  // namespace orvalo::assettocorsaevo
