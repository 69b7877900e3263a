#include "pkg/championships/permission_keys.h"

#include "orvalo/permissions_app.h"

namespace orvalo::championships {

using permissions::Permission;
using permissions::Type;

constexpr auto Key = RegisterPermission;

const Permission PermissionChampionshipView = Key(Type::Read, "championships.championship.view",
                                                  "View active, future and past championships and their events.");
const Permission PermissionChampionshipEdit =
    Key(Type::Write, "championships.championship.edit", "Edit championships and their events.");
const Permission PermissionChampionshipImport =
    Key(Type::Write, "championships.championship.import", "Import championships from an exported JSON file.");
const Permission PermissionChampionshipManagePenalties =
    Key(Type::Write, "championships.championship.manage-penalties",
        "Add/Remove points and time penalties, and disqualify drivers and teams.");
const Permission PermissionChampionshipExport =
    Key(Type::Write, "championships.championship.export", "Export championships to a JSON file.");
const Permission PermissionChampionshipDelete =
    Key(Type::Delete, "championships.championship.delete", "Delete championships.");
const Permission PermissionChampionshipViewInactive =
    Key(Type::Read, "championships.championship.view-inactive", "View inactive championships.");
const Permission PermissionChampionshipRegister =
    Key(Type::Read, "championships.championship.register", "Register to a championship.");
const Permission PermissionChampionshipManageRegistrations = Key(
    Type::Write, "championships.championship.manage-registrations", "Manage championship registration requests.");
const Permission PermissionChampionshipAPIStandings =
    Key(Type::Read, "championships.championship.api-standings",
        "View championship standings JSON at /api/championship/<championship ID>/standings.json");
const Permission PermissionChampionshipAPIList = Key(Type::Read, "championships.championship.api-list",
                                                     "View championship list JSON at /api/championship/list.json");

const std::vector<Permission>& ChampionshipPermissions() {
  static const std::vector<Permission> kAll = {
      PermissionChampionshipView,         PermissionChampionshipEdit,         PermissionChampionshipImport,
      PermissionChampionshipManagePenalties, PermissionChampionshipExport,    PermissionChampionshipDelete,
      PermissionChampionshipViewInactive, PermissionChampionshipRegister,     PermissionChampionshipManageRegistrations,
      PermissionChampionshipAPIStandings, PermissionChampionshipAPIList};
  return kAll;
}

}  // namespace orvalo::championships
