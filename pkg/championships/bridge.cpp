/*
 * Keeps a process-wide table from record type to cast function, which RegisterPartType fills under
 * an exclusive lock and PartObject reads under a shared one to turn a held value into its
 * ChampionshipPart base.
 */
#include "pkg/championships/bridge.h"

#include <map>
#include <shared_mutex>

#include "orvalo/preset_data.h"

namespace orvalo::championships {

const Error ErrPresetIncompatible = Error::New("championships: preset is incompatible for pre championship practice event");

namespace {

struct Casters {
  std::shared_mutex mu;
  std::map<const record::Type*, PartCaster> by_type;
};

Casters& Registry() {
  // Created on first use, so registrations during static initialisation find it ready, and never
  // deleted, so it outlives other static objects.
  static Casters* c = new Casters;
  return *c;
}

// The comma expression runs the registration at static initialisation.
const bool kNoEntryListRegistered [[maybe_unused]] = (RegisterPart<NoEntryList>(), true);

}  // namespace

void RegisterPartType(const record::Type& type, PartCaster cast) {
  Casters& c = Registry();
  std::unique_lock lock(c.mu);
  // Registering a type again replaces its cast.
  c.by_type[&type] = cast;
}

ChampionshipPart* PartObject(const record::Any& v) {
  if (!v.HasValue()) return nullptr;
  Casters& c = Registry();
  std::shared_lock lock(c.mu);
  auto it = c.by_type.find(v.type());
  if (it == c.by_type.end()) return nullptr;
  return it->second(v.ref().ptr());
}

record::Any NewNoEntryList() { return record::Any::Of(NoEntryList()); }

const ChampionshipPreset* ChampionshipPresetOf(const orvalo::Preset& p) { return PresetDataAs<ChampionshipPreset>(p.Data); }

ORVALO_RECORD_DEFINE(Driver);
ORVALO_RECORD_DEFINE(Entrant);
ORVALO_RECORD_DEFINE(NoEntryList);

}  // namespace orvalo::championships
