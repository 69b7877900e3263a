#pragma once
// The saved event and its per-server schedules, as the store keeps them.

#include <map>
#include <string>
#include <vector>

#include "libs/record/record.h"

namespace orvalo {

struct PresetSchedule {
  Time ScheduledTime;
  Time InitialScheduledTime;
  bool RecurrenceEnabled = false;
  std::string RecurrenceRuleBase;
  std::string RecurrenceRule;
};
ORVALO_RECORD_EXTERN(PresetSchedule, ORVALO_FIELD(ScheduledTime), ORVALO_FIELD(InitialScheduledTime),
              ORVALO_FIELD(RecurrenceEnabled), ORVALO_FIELD(RecurrenceRuleBase), ORVALO_FIELD(RecurrenceRule));

struct Preset {
  Uuid ID;  // also the file name; the default preset has the nil UUID
  std::string Name;
  record::Any Data;  // the game's event payload
  Time Created;
  Time Updated;
  Time Deleted;  // soft deletion
  Uuid ChampionshipID;
  std::string ChampionshipName;
  bool IsPreChampionshipPractice = false;
  bool Starred = false;
  bool ScheduleEnabled = false;
  std::map<int, PresetSchedule> Schedules;  // by server number
  bool Inactive = false;
  // The single-server schedule of older versions.
  Time ScheduledTime;
  Time InitialScheduledTime;
  bool RecurrenceEnabled = false;
  std::string RecurrenceRuleBase;
  std::string RecurrenceRule;

  // The data's HTML description when it offers one, else empty.
  std::string Description(bool flag) const;
  bool IsDefaultPreset() const { return ID.IsNil(); }
  // The document ID in the search index.
  std::string IndexID() const { return ID.String(); }
  // The data's decorated record when it offers one (a DecoratedPreset), else a copy of this preset.
  record::Any GetDecorated() const;
  bool IsDeleted() const { return !Deleted.IsZero(); }
};
ORVALO_RECORD_EXTERN(Preset, ORVALO_FIELD(ID).Tag(R"(show:"-")"), ORVALO_FIELD(Name), ORVALO_FIELD(Data),
              ORVALO_FIELD(Created).Tag(R"(show:"-")"), ORVALO_FIELD(Updated).Tag(R"(show:"-")"),
              ORVALO_FIELD(Deleted).Tag(R"(show:"-")"), ORVALO_FIELD(ChampionshipID).Tag(R"(show:"-")"),
              ORVALO_FIELD(ChampionshipName).Tag(R"(show:"-")"),
              ORVALO_FIELD(IsPreChampionshipPractice).Tag(R"(show:"-")"), ORVALO_FIELD(Starred).Tag(R"(show:"-")"),
              ORVALO_FIELD(ScheduleEnabled).Tag(R"(show:"-")"), ORVALO_FIELD(Schedules).Tag(R"(show:"-")"),
              ORVALO_FIELD(Inactive).Tag(R"(show:"-")"), ORVALO_FIELD(ScheduledTime).Tag(R"(show:"-")"),
              ORVALO_FIELD(InitialScheduledTime).Tag(R"(show:"-")"),
              ORVALO_FIELD(RecurrenceEnabled).Tag(R"(show:"-")"),
              ORVALO_FIELD(RecurrenceRuleBase).Tag(R"(show:"-")"), ORVALO_FIELD(RecurrenceRule).Tag(R"(show:"-")"));

// What a game's decorator makes of a preset for indexing and listing.
struct DecoratedPreset : Preset {
  std::string Track;
  std::vector<std::string> Sessions;
  bool Scheduled = false;
};
ORVALO_RECORD_EXTERN(DecoratedPreset, ORVALO_BASE(Preset), ORVALO_FIELD(Track), ORVALO_FIELD(Sessions),
              ORVALO_FIELD(Scheduled));

// A preset with a new random ID, that name, no event data and no schedules.
inline Preset NewPreset(std::string name) {
  Preset p;
  p.ID = Uuid::NewV4();
  p.Name = std::move(name);
  return p;
}

}  // namespace orvalo
