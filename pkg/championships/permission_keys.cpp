/*
 * Registers the championship permissions during static initialisation and offers them as one list.
 * Each constant is the value returned by its registration, so defining a key also registers it.
 * Initialisation within a source file runs from top to bottom, which makes the order of the
 * definitions the order of registration. The list at the end is written out by hand, so a new key
 * has to be added there as well.
 */
#include "pkg/championships/permission_keys.h"

#include "orvalo/permissions_app.h"

namespace orvalo::championships {

using permissions::Permission;
using permissions::Type;

// A compile-time constant, so it is ready before the first key below is initialised.
constexpr auto NewKey = RegisterPermission;

const Permission PermissionChampionshipView = NewKey(Type::Read, "championships.championship.view",
                                                  "View active, future and past championships and their events.");
const Permission PermissionChampionshipEdit =
    NewKey(Type::Write, "championships.championship.edit", "Edit championships and their events.");
const Permission PermissionChampionshipImport =
    NewKey(Type::Write, "championships.championship.import", "Import championships from an exported JSON file.");
// One key covers points penalties, time penalties and disqualification; they cannot be granted
// separately.
const Permission PermissionChampionshipManagePenalties =
    NewKey(Type::Write, "championships.championship.manage-penalties",
        "Add/Remove points and time penalties, and disqualify drivers and teams.");
const Permission PermissionChampionshipExport =
    NewKey(Type::Write, "championships.championship.export", "Export championships to a JSON file.");
const Permission PermissionChampionshipDelete =
    NewKey(Type::Delete, "championships.championship.delete", "Delete championships.");
const Permission PermissionChampionshipViewInactive =
    NewKey(Type::Read, "championships.championship.view-inactive", "View inactive championships.");
// Registering is a Read key, whereas managing the requests of others, next, is a Write key.
const Permission PermissionChampionshipRegister =
    NewKey(Type::Read, "championships.championship.register", "Register to a championship.");
const Permission PermissionChampionshipManageRegistrations = NewKey(
    Type::Write, "championships.championship.manage-registrations", "Manage championship registration requests.");
const Permission PermissionChampionshipAPIStandings =
    NewKey(Type::Read, "championships.championship.api-standings",
        "View championship standings JSON at /api/championship/<championship ID>/standings.json");
const Permission PermissionChampionshipAPIList = NewKey(Type::Read, "championships.championship.api-list",
                                                     "View championship list JSON at /api/championship/list.json");

const std::vector<Permission>& ChampionshipPermissions() {
  // Copied once, on the first call, so that call must come after the constants above have been
  // initialised. The entries follow the order of the definitions.
  static const std::vector<Permission> kAll = {
      PermissionChampionshipView,         PermissionChampionshipEdit,         PermissionChampionshipImport,
      PermissionChampionshipManagePenalties, PermissionChampionshipExport,    PermissionChampionshipDelete,
      PermissionChampionshipViewInactive, PermissionChampionshipRegister,     PermissionChampionshipManageRegistrations,
      PermissionChampionshipAPIStandings, PermissionChampionshipAPIList};
  return kAll;
}

}  // namespace orvalo::championships
