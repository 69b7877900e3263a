#pragma once
// What championships need of a game: its entry list, its sign-up form, what a
// championship imposes on an event's preset, the looping practice, extra page
// content and the results operations. The game adapter implements these; the
// results operations it takes from ResultsBridge (results_bridge.h).
//
// The game's parts of a championship record (entry list, sign-up options, each
// sign-up request) are record::Any values of the game's own types. The game
// registers each type once with RegisterPart<T>(); PartAs<I>(any) then finds
// the operations I the held value offers:
//
//   RegisterPart<GameEntryList>();              // GameEntryList : EntryList, EntryListWithRegistrationForm
//   if (auto* l = PartAs<EntryList>(c.EntryList)) entrants = l->ChampionshipEntrants();

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/formulate.h"
#include "orvalo/navigation.h"
#include "orvalo/presets_record.h"
#include "pkg/championships/championship.h"
#include "pkg/results/leaderboard.h"
#include "pkg/results/session_result.h"

namespace orvalo::httpd {
struct Request;
}

namespace orvalo::championships {

struct Driver {
  std::string Name;
  std::string GUID;  // how results, standings and penalties know the driver
};
ORVALO_RECORD_EXTERN(Driver, ORVALO_FIELD(Name), ORVALO_FIELD(GUID));

// One car of an entry list as championships see it.
struct Entrant {
  int64_t Number = -1;  // race number; below 0 for none
  std::string CarModel;
  std::string Team;
  std::vector<Driver> Drivers;
  bool TransferExistingPointsToNewTeam = false;  // from a posted form only
};
ORVALO_RECORD_EXTERN(Entrant, ORVALO_FIELD(Number), ORVALO_FIELD(CarModel), ORVALO_FIELD(Team), ORVALO_FIELD(Drivers),
              ORVALO_FIELD(TransferExistingPointsToNewTeam).NotStored());

// The game's answer to a preset, form or options not of its own types.
extern const Error ErrPresetIncompatible;  // "championships: preset is incompatible for pre championship practice event"

// The common base of every registered game part.
class ChampionshipPart {
 public:
  virtual ~ChampionshipPart() = default;
};

using PartCaster = ChampionshipPart* (*)(void* value);
void RegisterPartType(const record::Type& type, PartCaster cast);
// The registered object held by v, or null (empty, raw JSON, unregistered).
ChampionshipPart* PartObject(const record::Any& v);

template <typename T>
void RegisterPart() {
  static_assert(std::is_base_of_v<ChampionshipPart, T>, "game parts derive from ChampionshipPart");
  RegisterPartType(record::TypeOf<T>(), [](void* p) -> ChampionshipPart* { return static_cast<T*>(p); });
}
template <typename I>
I* PartAs(const record::Any& v) {
  return dynamic_cast<I*>(PartObject(v));
}

class EntryList : public virtual ChampionshipPart {
 public:
  // In entry-list order.
  virtual std::vector<Entrant> ChampionshipEntrants() const = 0;
  // Whether the edit page puts the list's element inside a card of its own.
  virtual bool EntryListNeedsFurniture() const = 0;
};

// One sign-up request in the game's form.
class RegistrationForm : public virtual ChampionshipPart {
 public:
  virtual BaseRegistrationForm& BaseRegistration() = 0;
  const BaseRegistrationForm& BaseRegistration() const { return const_cast<RegistrationForm*>(this)->BaseRegistration(); }
  // Column headings of the game's own answers, and this request's values for them.
  virtual std::vector<std::string> FieldHeadings() const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  // (driver name, team name)
  virtual std::pair<std::string, std::string> NameAndTeam() const = 0;
};

class GameRegistrationFormOptions : public virtual ChampionshipPart {
 public:
  virtual ExtraShowConditions ShowConditions() const = 0;
};

// An entry list that takes sign-ups.
class EntryListWithRegistrationForm : public virtual ChampionshipPart {
 public:
  // 0 stands for the default of 100.
  virtual int MaxNumEntrants() const = 0;
  // An empty sign-up form of the game's type.
  virtual record::Any NewRegistrationForm(const RegistrationOptions& o) const = 0;
  virtual Status RemoveEntrantFromRegistrationForm(const RegistrationForm& f, const RegistrationOptions& o) = 0;
  // Adds the signed-up driver, or updates the entrant already there.
  virtual Status UpsertEntrantFromRegistrationForm(const RegistrationForm& f, const RegistrationOptions& o) = 0;
};

// The entry list of a game that keeps none: no entrants, no form element.
struct NoEntryList : EntryList {
  std::vector<Entrant> ChampionshipEntrants() const override { return {}; }
  bool EntryListNeedsFurniture() const override { return false; }
};
ORVALO_RECORD_EXTERN(NoEntryList);
record::Any NewNoEntryList();

inline constexpr int kDefaultMaxNumEntrants = 100;

// What championships ask of a preset's event data (found with PresetDataAs).
class ChampionshipPreset {
 public:
  virtual ~ChampionshipPreset() = default;
  virtual bool CanRunInverseGridRace() const = 0;
  // The classes the event's preset sets up.
  virtual int ChampionshipNumClasses() const = 0;
  // The sessions the preset runs, in order.
  virtual std::vector<ChampionshipSessionMeta> ChampionshipSessions() const = 0;
  virtual std::string TrackID() const = 0;
  virtual std::string TrackLayoutID() const = 0;
  virtual std::string TrackName() const = 0;
};
// The preset's data as a ChampionshipPreset, or null.
const ChampionshipPreset* ChampionshipPresetOf(const orvalo::Preset& p);

// The game's bridge, in the order championships ask of it.
class PresetBridge {
 public:
  virtual ~PresetBridge() = default;
  // Changes the event's preset in memory to what the championship imposes.
  virtual Status ApplyChampionshipEventOverrides(Championship& c, ChampionshipEvent& e) = 0;
  virtual Status BeforeStart(const Context& ctx, int server_id, const Championship& c, const ChampionshipEvent& e) = 0;
  virtual bool CanEntryList() const = 0;
  virtual bool CanInverseGrid() const = 0;
  virtual bool CanRegisterEntrants() const = 0;
  // Extra HTML for the championship page.
  virtual Expected<std::string> ChampionshipHTML(const httpd::Request& r, const Championship& c) = 0;
  virtual std::vector<NavigationItem> ChampionshipManagementLinks(const Championship& c) = 0;
  virtual results::Leaderboard EnhanceLeaderboard(results::Leaderboard l, const Championship& c) = 0;
  // The looping practice preset of an event (not stored).
  virtual Expected<orvalo::Preset> GeneratePreChampionshipPractice(const Championship& c,
                                                                   const ChampionshipEvent& e) = 0;
  virtual Expected<results::SessionResult> ImportResultsFileByDateAndSessionType(const Context& ctx, int server_id,
                                                                               const Championship& c, const Time& date,
                                                                               results::SessionType type) = 0;
  virtual Expected<std::vector<results::File>> ListAllResultFiles(const Context& ctx) = 0;
  // A new, empty entry list of the game's type.
  virtual record::Any NewEntryList() = 0;
  // The game's part of a championship's sign-up options.
  virtual record::Any RegistrationFormOptions() = 0;
  // ErrNoNewResultFound while nothing is there yet.
  virtual Expected<std::vector<results::SessionResult>> Results(const Context& ctx, int server_id,
                                                              const Championship& c, const ChampionshipEvent& e) = 0;
};

}  // namespace orvalo::championships
