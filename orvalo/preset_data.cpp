/*
 * Keeps one process-wide table from record type to the cast that gives its ConfigData object;
 * registering takes the lock alone, while lookups share it and hold it through the cast.
 */
#include "orvalo/preset_data.h"

#include <map>
#include <shared_mutex>

namespace orvalo {
namespace {

struct Casters {
  std::shared_mutex mu;
  std::map<const record::Type*, PresetDataCaster> by_type;
};

Casters& Registry() {
  // Never freed, so a lookup during static destruction still works.
  static Casters* c = new Casters;
  return *c;
}

}  // namespace

void RegisterPresetDataType(const record::Type& type, PresetDataCaster cast) {
  Casters& c = Registry();
  std::unique_lock lock(c.mu);
  c.by_type[&type] = cast;
}

ConfigData* PresetDataObject(const record::Any& data) {
  if (!data.HasValue()) return nullptr;
  Casters& c = Registry();
  std::shared_lock lock(c.mu);
  auto it = c.by_type.find(data.type());
  if (it == c.by_type.end()) return nullptr;
  return it->second(data.ref().ptr());
}

}  // namespace orvalo
