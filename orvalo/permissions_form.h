#pragma once
// The key checkboxes of the group editor: a group's key set as a custom form
// element of the form engine.

namespace orvalo {

// Registers the element with the form engine; safe to call more than once.
void RegisterGroupPermissionsElement();

}  // namespace orvalo
