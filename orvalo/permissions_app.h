#pragma once
// The process-wide permission registry every subsystem registers its keys into.

#include <string>
#include <string_view>
#include <utility>

#include "libs/permissions/permissions.h"

namespace orvalo {

// Made on first use, so keys may be registered from any static initialiser.
permissions::App& PermissionsApp();

// A key registered into that registry with its description; keys defined in one
// unit register in the order they are written.
inline permissions::Permission RegisterPermission(permissions::Type type, std::string_view key,
                                                  std::string description) {
  return PermissionsApp().NewWithDescription(type, key, std::move(description));
}

}  // namespace orvalo
