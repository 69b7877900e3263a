#pragma once
// Shared by the migrations that grant new keys.

#include <initializer_list>
#include <string_view>

#include "internal/migrations/migrations.h"

namespace orvalo::migrations {

// Every listed group holding any of `held` gains every key of `gained`; those
// groups are saved, or every group when save_every_group is set.
Status GrantToGroupsHolding(const Context& ctx, ManagerStore& store, std::initializer_list<std::string_view> held,
                            std::initializer_list<std::string_view> gained, bool save_every_group);

}  // namespace orvalo::migrations
