// The sessions of a championship event and the helpers over their results.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"

namespace orvalo::championships {

using results::Place;
using results::SessionType;

// ---- Keeping sessions in step with the preset ----

Status ChampionshipEvent::SyncSessions() {
  // A completed event keeps the sessions it was run with, even when its preset has changed since.
  if (Completed() || !Preset) return Ok();
  const ChampionshipPreset* data = ChampionshipPresetOf(*Preset);
  if (!data) return Unexpected(ErrPresetNotChampionshipPreset);
  std::vector<ChampionshipSessionMeta> listed = data->ChampionshipSessions();
  std::vector<ChampionshipSession>& sessions = Fill(Sessions);

  // Maps an ID to its place in the preset; emplace keeps the first place should an ID occur twice.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < listed.size(); i++) position.emplace(listed[i].ID, i);
  for (const ChampionshipSessionMeta& meta : listed) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const ChampionshipSession& s) { return s.ID == meta.ID; });
    if (it != sessions.end()) {
      // The cast assigns only the base part, so a matched session takes the preset's settings
      // while its results and completion time stay.
      static_cast<ChampionshipSessionMeta&>(*it) = meta;
    } else {
      ChampionshipSession s;
      static_cast<ChampionshipSessionMeta&>(s) = meta;
      sessions.push_back(std::move(s));
    }
  }
  // By now the listed IDs are all present, so a larger count means leftovers. With Practice,
  // Qualify and Race stored and only Qualify and Race listed, 3 > 2 and Practice is removed along
  // with its result.
  if (sessions.size() > listed.size()) {
    std::erase_if(sessions, [&](const ChampionshipSession& s) { return !position.count(s.ID); });
  }
  // Sessions follow the preset's order; an ID the preset does not know would rank as listed.size()
  // and so come last.
  std::stable_sort(sessions.begin(), sessions.end(), [&](const ChampionshipSession& a, const ChampionshipSession& b) {
    auto pa = position.find(a.ID), pb = position.find(b.ID);
    size_t ia = pa == position.end() ? listed.size() : pa->second;
    size_t ib = pb == position.end() ? listed.size() : pb->second;
    return ia < ib;
  });
  return Ok();
}

// ---- Event helpers ----

Expected<ChampionshipSession*> ChampionshipEvent::GetSessionByType(SessionTypeWithIndex t) {
  // The returned pointer leads into the Sessions vector, so adding, removing or sorting sessions
  // can leave it dangling or pointing at another session.
  for (ChampionshipSession& s : Fill(Sessions)) {
    if (s.Type == t.SessionType && s.Index == t.Index) return &s;
  }
  return Unexpected(ErrSessionNotFound);
}

void ChampionshipEvent::DeleteSession(const ChampionshipSession& s) {
  if (!Sessions) return;
  std::string id = s.ID;  // s may be one of the sessions removed
  // Matching by ID removes every session that shares it, not just the one passed in.
  std::erase_if(*Sessions, [&](const ChampionshipSession& x) { return x.ID == id; });
}

int ChampionshipEvent::NumSessionsOfType(SessionType t) const {
  const auto& s = Items(Sessions);
  return static_cast<int>(std::count_if(s.begin(), s.end(), [&](const ChampionshipSession& x) { return x.Type == t; }));
}

bool ChampionshipEvent::HasRaceSession() const { return NumSessionsOfType(SessionType::kRace) > 0; }

bool ChampionshipEvent::HasResults() const {
  const auto& s = Items(Sessions);
  return std::any_of(s.begin(), s.end(), [](const ChampionshipSession& x) { return x.Completed() && x.Results; });
}

// True for an event without sessions, as all_of is on an empty range; HasResults is false there.
bool ChampionshipEvent::HasAllResults() const {
  const auto& s = Items(Sessions);
  return std::all_of(s.begin(), s.end(), [](const ChampionshipSession& x) { return x.Completed() && x.Results; });
}

bool ChampionshipEvent::HasCompletedInverseGridSession() const {
  const auto& s = Items(Sessions);
  return std::any_of(s.begin(), s.end(), [](const ChampionshipSession& x) {
    return x.Type == SessionType::kInverseGridRace && x.Completed();
  });
}

// Looks a driver up in the driver lists of the places, not in their DriverGUID. A place with an
// empty list never matches, which is why MigrateChampionshipAddResultsPlaceDrivers matters for old
// results.
bool ChampionshipEvent::DriverWasDisqualifiedFromAnySession(std::string_view guid) const {
  for (const ChampionshipSession& s : Items(Sessions)) {
    if (!s.Completed() || !s.Results) continue;
    for (const Place& p : Items(s.Results->Places)) {
      const auto& drivers = Items(p.Drivers);
      bool holds = std::any_of(drivers.begin(), drivers.end(), [&](const results::PlaceDriver& d) { return d.GUID == guid; });
      if (!holds) continue;
      if (p.Disqualified) return true;
      // The driver's first place settles this session; the search goes on with the next one.
      break;
    }
  }
  return false;
}

namespace {

// The first schedule of the preset that lies ahead, when scheduling is on.
std::optional<std::pair<int, Time>> CountingSchedule(const std::optional<orvalo::Preset>& p) {
  if (!p || !p->ScheduleEnabled) return std::nullopt;
  Time now = Time::Now();
  // Takes the first future entry in the order of Schedules, which need not be the earliest in
  // time.
  for (const auto& [server, s] : p->Schedules) {
    if (s.ScheduledTime.After(now)) return std::make_pair(server, s.ScheduledTime);
  }
  return std::nullopt;
}

}  // namespace

bool ChampionshipEvent::IsScheduled() const { return CountingSchedule(Preset).has_value(); }

// The clock is read anew on each call, so a schedule may pass between IsScheduled and this; a zero
// time then means none is ahead.
Time ChampionshipEvent::ScheduledTime() const {
  auto s = CountingSchedule(Preset);
  return s ? s->second : Time();
}

int ChampionshipEvent::ScheduledServerID() const {
  auto s = CountingSchedule(Preset);
  return s ? s->first : -1;
}

std::vector<results::Class> ChampionshipEvent::Classes() const {
  if (!Completed()) return {};
  // The pointers lead into the stored results, which stay unchanged while this method runs.
  std::vector<const results::Class*> distinct;  // few classes: a list beats a set
  const results::SessionResult* first = nullptr;
  for (const ChampionshipSession& s : Items(Sessions)) {
    // The first session that has results supplies the lap times that order the classes.
    if (s.Results && !first) first = &*s.Results;
    if (!s.Completed() || !s.Results) continue;
    const results::Class* last = nullptr;
    for (const Place& p : Items(s.Results->Places)) {
      // Neighbouring places often share a class; comparing with the previous one saves a search of
      // the list.
      if (last && *last == p.Class) continue;
      last = &p.Class;
      if (std::none_of(distinct.begin(), distinct.end(), [&](const results::Class* c) { return *c == p.Class; })) {
        distinct.push_back(&p.Class);
      }
    }
  }
  if (distinct.size() == 1) return {*distinct[0]};
  std::vector<std::pair<orvalo::Duration, results::Class>> keyed;
  for (const results::Class* c : distinct) {
    keyed.emplace_back(first ? first->BestLapTimeInClass(*c) : orvalo::Duration(), *c);
  }
  // Sorted by name first, so that classes of equal times come in one order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // The stable sort keeps the name order among equal times. A class with no lap counts as zero and
  // leads: no lap, then 90 s, then 100 s.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<results::Class> out;
  for (auto& [t, c] : keyed) out.push_back(std::move(c));
  return out;
}

std::string ChampionshipEvent::TrackID() const {
  const ChampionshipPreset* d = Preset ? ChampionshipPresetOf(*Preset) : nullptr;
  return d ? d->TrackID() : std::string();
}

std::string ChampionshipEvent::TrackLayoutID() const {
  const ChampionshipPreset* d = Preset ? ChampionshipPresetOf(*Preset) : nullptr;
  return d ? d->TrackLayoutID() : std::string();
}

std::string ChampionshipEvent::TrackName() const {
  const ChampionshipPreset* d = Preset ? ChampionshipPresetOf(*Preset) : nullptr;
  return d ? d->TrackName() : std::string();
}

// ---- Session helpers ----

std::string ChampionshipSession::FullName() const {
  // Index counts from zero, so the second race, with Index 1, reads "Race 2".
  if (Index == 0) return Name;
  return fmt::format("{} {}", Name, Index + 1);
}

std::string ChampionshipSession::DurationString() const {
  if (NumLaps > 0) return fmt::format("{} laps", NumLaps);
  // Count is in nanoseconds and 60e9 of them make a minute; 90 seconds gives 1.5, printed as "2
  // minutes".
  return fmt::format("{:.0f} minutes", static_cast<double>(Duration.Count()) / 60e9);
}

std::string ChampionshipSession::DetailedResultsURL() const {
  if (!Completed() || !Results) return "";
  std::string url = fmt::format("/server/{}", Results->ServerID);
  if (!Results->FullURL.empty()) return url + Results->FullURL;
  // Without a FullURL the address is built from the result's key, which needs a date.
  if (Results->Date.IsZero()) return "";
  return url + "/result/" + Results->URLKey();
}

void ChampionshipSession::SetResults(int server_id, const ChampionshipEvent& event, results::SessionResult result,
                                     bool multi_class, bool overwrite_teams, bool keep_classes) {
  std::vector<Place>& places = Fill(result.Places);
  // Clearing comes before the step that restores old classes, so with keep_classes a known driver
  // gets the old class back even when multi_class is false.
  if (!multi_class) {
    for (Place& p : places) p.Class.clear();
  }
  // The old results are read here because the last line of this method replaces them. Drivers are
  // matched by GUID, so a changed finishing order does no harm, and a driver not seen before keeps
  // the new class.
  if (keep_classes && Completed() && Results) {
    std::map<std::string, results::Class> classes;
    for (const Place& p : Items(Results->Places)) {
      for (const std::string& guid : p.GetDriverGUIDs()) classes[guid] = p.Class;
    }
    for (Place& p : places) {
      for (const std::string& guid : p.GetDriverGUIDs()) {
        // No break here: in a shared car the last driver with a known class decides.
        if (auto it = classes.find(guid); it != classes.end()) p.Class = it->second;
      }
    }
  }
  const auto& teams = Entries(event.Teams);
  for (Place& p : places) {
    if (!p.Team.empty() && !overwrite_teams) continue;
    std::string team;
    for (const std::string& guid : p.GetDriverGUIDs()) {
      auto it = teams.find(guid);
      // An empty team name counts as no entry, so the next driver of the car is tried.
      if (it != teams.end() && !it->second.empty()) {
        team = it->second;
        break;
      }
    }
    // Only shared cars get a made-up name, such as "Car #7"; a lone driver without a team ends up
    // with an empty one.
    if (team.empty() && p.HasMultipleDrivers()) team = fmt::format("Car #{}", p.RaceNumber);
    p.Team = std::move(team);
  }
  result.ServerID = server_id;
  // The date must be read before the result is moved from below.
  CompletedTime = result.Date.IsZero() ? Time::Now() : result.Date;
  Results = std::move(result);
}

std::vector<ClassResults> ChampionshipSession::ResultsByClass() const {
  std::vector<ClassResults> out;
  if (!Completed() || !Results) return out;
  std::map<results::Class, size_t> index;
  for (const Place& p : Items(Results->Places)) {
    // The new group's index is out.size() before the push, so it is right once the group is added.
    // Groups thus appear in order of their first place.
    auto [it, made] = index.emplace(p.Class, out.size());
    if (made) out.push_back(ClassResults{p.Class, {}});
    ClassResults& group = out[it->second];
    group.Results.push_back(p);
    // Renumbers the copy only: places 1 GT3, 2 GT4, 3 GT3 become GT3 1 and 2 and GT4 1, while the
    // stored positions stay.
    group.Results.back().Position = static_cast<int64_t>(group.Results.size());
  }
  return out;
}

int ClassResults::NumResultsWithLaps() const {
  return static_cast<int>(
      std::count_if(Results.begin(), Results.end(), [](const Place& p) { return !Items(p.Laps).empty(); }));
}

FastestLap ChampionshipSession::FastestLapInClass(const results::Class& c) const {
  FastestLap best;
  if (!Completed() || !Results) return best;
  bool found = false;
  for (const Place& p : Items(Results->Places)) {
    if (p.Class != c) continue;
    for (const results::Lap& l : Items(p.Laps)) {
      // The found flag is needed because best.Time starts at zero, which no lap could beat. On
      // equal times the earlier lap is kept.
      if (!l.Valid || (found && l.Time >= best.Time)) continue;
      found = true;
      best.Time = l.Time;
      // A faster lap without a full driver record changes the time alone; the driver stays the one
      // last recorded.
      if (!l.DriverGUID.empty() && !l.DriverName.empty()) {
        best.DriverGUID = l.DriverGUID;
        best.DriverName = l.DriverName;
      }
    }
  }
  return best;
}

orvalo::Duration ChampionshipSession::ClassLeaderRaceTime(const results::Class& c) const {
  if (!Completed() || !Results) return {};
  for (const Place& p : Items(Results->Places)) {
    // The first place of the class counts as its leader, which relies on Places being in finishing
    // order.
    if (p.Class == c) return p.TotalRaceTime;
  }
  return {};
}

}  // namespace orvalo::championships
