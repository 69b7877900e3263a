#pragma once
// Permission groups as the store keeps them: the permission library's own record.

#include "libs/permissions/group.h"

namespace orvalo {

using permissions::Group;
using permissions::GroupPermissions;

}  // namespace orvalo
