#pragma once
// A preset's event data is a described record held in a record::Any, while its
// optional capabilities (PresetNamer, PresetDescription, ...) are interfaces of
// its C++ type. A game registers its event data types here once, so that code
// holding a preset can ask the data for a capability.
//
//   RegisterPresetData<Event>();                       // Event : RecordConfigData, PresetNamer
//   if (auto* n = PresetDataAs<PresetNamer>(p.Data)) name = n->PresetName();

#include <type_traits>

#include "libs/record/record.h"
#include "orvalo/game.h"

namespace orvalo {

// Gives the object behind a described value of a registered type.
using PresetDataCaster = ConfigData* (*)(void* value);
void RegisterPresetDataType(const record::Type& type, PresetDataCaster cast);
// The registered object held by data, or null (empty, raw JSON, unregistered).
ConfigData* PresetDataObject(const record::Any& data);

template <typename T>
void RegisterPresetData() {
  static_assert(std::is_base_of_v<ConfigData, T>, "event data types are configuration data");
  RegisterPresetDataType(record::TypeOf<T>(), [](void* p) -> ConfigData* { return static_cast<T*>(p); });
}

// The capability I of the data, or null when its type does not offer it.
template <typename I>
I* PresetDataAs(const record::Any& data) {
  return dynamic_cast<I*>(PresetDataObject(data));
}

}  // namespace orvalo
