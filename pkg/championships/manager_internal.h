#pragma once
// What the manager's files share: a championship loaded with one of its events.

#include <string_view>

#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"

namespace orvalo::championships {

struct LoadedEvent {
  Championship championship;
  size_t index = 0;
  ChampionshipEvent& event() { return (*championship.Events)[index]; }
};

// ErrEventNotFound for an ID that is not among the events; ErrEventHasNoPreset
// when need_preset and the event has none (a deleted championship's).
Expected<LoadedEvent> LoadEvent(const Store& store, std::string_view championship_id, std::string_view event_id,
                                bool need_preset);

}  // namespace orvalo::championships
