// Results attached by hand, the re-import of a championship's results, and
// points and time penalties.

#include <algorithm>
#include <cmath>
#include <set>

#include "pkg/championships/manager.h"
#include "pkg/championships/manager_internal.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

namespace {

using results::Place;
using results::SessionType;

// A day either way; beyond it the nanoseconds would not hold the value.
constexpr double kMaxPenaltySeconds = 24 * 60 * 60;

Error InvalidAction(std::string_view action) {
  return Error::Format("championships: invalid penalty action specified: '{}'", action);
}

// Only a strictly shorter time replaces the best, so the earlier of two equal laps wins. The
// result is null when no lap is valid, so callers test it first; otherwise it points into the
// place's own laps.
const results::Lap* FastestValidLap(const Place& p) {
  const results::Lap* best = nullptr;
  for (const results::Lap& l : Items(p.Laps)) {
    if (l.Valid && (!best || l.Time < best->Time)) best = &l;
  }
  return best;
}

size_t NumLaps(const Place& p) { return Items(p.Laps).size(); }

// Orders the places as the classification after a penalty.
void ReSort(SessionType type, std::vector<Place>& places) {
  // Timed sessions rank by best valid lap, and a car with such a lap stands ahead of a car
  // without. Two cars without one compare by laps driven, then by total time. A full tie keeps the
  // order the places had, as the sort is stable.
  if (type == SessionType::kPractice || type == SessionType::kQualifying) {
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
      const results::Lap* la = FastestValidLap(a);
      const results::Lap* lb = FastestValidLap(b);
      if (la && lb) return la->Time < lb->Time;
      if (la || lb) return la != nullptr;
      if (NumLaps(a) != NumLaps(b)) return NumLaps(a) > NumLaps(b);
      return a.TotalRaceTime < b.TotalRaceTime;
    });
    return;
  }
  if (!IsRace(type)) return;

  // Laps count before time: 20 laps in 1900 s stand ahead of 19 laps in 1850 s. The walk below
  // needs this order, since it compares each car just with the one before it.
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (NumLaps(a) != NumLaps(b)) return NumLaps(a) > NumLaps(b);
    return a.TotalRaceTime < b.TotalRaceTime;
  });
  // A lapped car whose time is no later than the car ahead's is put one lap
  // (its fastest) behind it, and the cars after it keep their gaps.
  struct Ranked {
    Place place;
    // Serves the ordering alone and is dropped afterwards, so the place keeps its recorded
    // TotalRaceTime.
    Duration adjusted;
  };
  std::vector<Ranked> ranked;
  // After each car, previous equals that car's raw time plus offset. Carrying the offset on is
  // what keeps the gaps of the cars that follow.
  Duration previous, offset;
  size_t previous_laps = 0;
  for (Place& p : places) {
    Duration raw = p.TotalRaceTime;
    Duration f = raw + offset;
    Duration adjusted;
    // The first car has nothing ahead of it, which a zero previous stands for.
    bool behind = previous != Duration() && !(previous < f);
    // Say the leader has 3 laps in 300 s and the next car 2 laps in 290 s with a best lap of 100
    // s. Its adjusted time is 300 + 100 = 400 and offset becomes 110. A third car with 2 laps in
    // 295 s then gets 405, still 5 s behind the second. Without a valid lap the car is put level
    // with the one ahead.
    if (behind && NumLaps(p) < previous_laps) {
      const results::Lap* lap = FastestValidLap(p);
      adjusted = previous + (lap ? lap->Time : Duration());
      offset = adjusted - raw;
    } else if (behind) {
      // Given the sort above, cars with equal laps get here only on equal times, so the difference
      // is zero and both share one adjusted time.
      adjusted = previous + (previous - f);
      offset = previous - raw;
    } else {
      adjusted = f;
    }
    previous = adjusted;
    previous_laps = NumLaps(p);
    ranked.push_back({std::move(p), adjusted});
  }
  // Penalties count only here, after the gaps are settled, so one car's penalty does not shift the
  // others. In the example above, a 120 s penalty puts the leader at 420, behind both lapped cars
  // at 400 and 405. Disqualified cars go last whatever their time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.place.Disqualified != b.place.Disqualified) return !a.place.Disqualified;
    return a.adjusted + a.place.TimePenalty < b.adjusted + b.place.TimePenalty;
  });
  for (size_t i = 0; i < ranked.size(); i++) places[i] = std::move(ranked[i].place);
}

}  // namespace

// Groups the result files recorded on the event's track and layout by server, each group in the
// order of the listing. Both names must match exactly, and a server without a match has no entry
// in the map.
Expected<std::map<int, std::vector<results::File>>> ChampionshipManager::GetAvailableResultsForEvent(
    const Context& ctx, const ChampionshipEvent& e) {
  auto files = deps_.bridge->ListAllResultFiles(ctx);
  if (!files) return Unexpected(files.error());
  if (!e.Preset) return Unexpected(ErrEventHasNoPreset);
  const ChampionshipPreset* data = ChampionshipPresetOf(*e.Preset);
  if (!data) return Unexpected(ErrPresetNotChampionshipPreset);
  std::string track = data->TrackID(), layout = data->TrackLayoutID();
  std::map<int, std::vector<results::File>> out;
  for (results::File& f : *files) {
    if (f.TrackID == track && f.TrackLayoutID == layout) out[f.ServerID].push_back(std::move(f));
  }
  return out;
}

// Works on the championship in memory and saves once at the end, so an error on the way leaves the
// stored record as it was, though c and e may already be partly changed.
Status ChampionshipManager::ImportResultsToEvent(const Context& ctx, Championship& c, ChampionshipEvent& e,
                                                 const ResultsImport& import, bool rebuild_teams, bool keep_classes) {
  if (rebuild_teams) RebuildTeams(c, e);
  std::map<std::string, std::string> links;
  std::set<int> servers;
  Time latest;
  for (const auto& [key, data] : import) {
    auto s = e.GetSessionByType(key);
    if (!s) return Unexpected(s.error());
    // A zero date in the import asks for the session to be removed. The session pointer must not
    // be used after that, hence the continue.
    if (data.Date.IsZero()) {
      e.DeleteSession(**s);
      continue;
    }
    auto r = deps_.bridge->ImportResultsFileByDateAndSessionType(ctx, data.ServerID, c, data.Date, key.SessionType);
    if (!r) return Unexpected(r.error());
    // Taken now because the result is moved into the session by the next statement.
    Time date = r->Date;
    (*s)->SetResults(data.ServerID, e, std::move(*r), c.Points.MultiClass, rebuild_teams, keep_classes);
    links[std::string(results::Name((*s)->Type))] = (*s)->DetailedResultsURL();
    if (latest.Before(date)) latest = date;
    servers.insert(data.ServerID);
  }
  // The latest date among the imported results. If nothing was imported, this sets the time back
  // to its default.
  e.CompletedTime = latest;
  // An inactive championship sends no notification. For others, each server that supplied a result
  // is told once, a server no longer in the fleet is passed over, and a failed message is logged
  // without stopping the save.
  if (!c.Inactive && e.Preset) {
    for (int id : servers) {
      auto server = deps_.fleet->FindServerByID(id);
      if (!server) continue;
      if (auto st = (*server)->GetNotificationManager()->OnChampionshipEventEnd(c.Name, c.ID, *e.Preset, links); !st) {
        logging::WithError(st.error()).Errorf("Could not send championship event end notification (import results)");
      }
    }
  }
  return deps_.store->UpsertChampionship(ctx, c);
}

// Lists the files once and runs each event through ImportResultsToEvent, which saves. An error at
// a later event therefore leaves the earlier ones already updated in the store.
Status ChampionshipManager::ReimportChampionshipResults(const Context& ctx, Championship& c) {
  auto files = deps_.bridge->ListAllResultFiles(ctx);
  if (!files) return Unexpected(files.error());
  for (ChampionshipEvent& e : Fill(c.Events)) {
    ResultsImport import;
    for (const ChampionshipSession& s : Items(e.Sessions)) {
      // Only completed sessions that hold a result are looked up; the others stay out of the
      // import and are left untouched.
      if (!s.Completed() || !s.Results) continue;
      if (!e.Preset) return Unexpected(ErrEventHasNoPreset);
      const ChampionshipPreset* data = ChampionshipPresetOf(*e.Preset);
      if (!data) return Unexpected(ErrPresetNotChampionshipPreset);
      const results::SessionResult& stored = *s.Results;
      auto same = std::find_if(files->begin(), files->end(), [&](const results::File& f) {
        // Either an equal date or an equal URL identifies the file. The URL must be non-empty, or
        // two blank ones would count as a match.
        bool dated = f.Date == stored.Date || (!stored.FullURL.empty() && f.FullURL == stored.FullURL);
        return dated && f.Type == s.Type && f.TrackID == data->TrackID() && f.TrackLayoutID == data->TrackLayoutID() &&
               f.ServerID == stored.ServerID;
      });
      if (same == files->end()) return Unexpected(ErrCouldNotFindExistingResult);
      import[{s.Type, s.Index}] = {same->Date, same->ServerID};
    }
    ORVALO_TRY(ImportResultsToEvent(ctx, c, e, import, false, false));
  }
  return Ok();
}

Status ChampionshipManager::ApplyPenalty(const Context& ctx, std::string_view championship_id,
                                         std::string_view event_id, const std::string& driver_guid,
                                         const std::string& reason, std::string_view action, double points) {
  // The action and the value are checked before the championship is loaded, so a bad request never
  // reaches the store.
  if (action != kPenaltySet && action != kPenaltyRemove) return Unexpected(InvalidAction(action));
  // NaN and infinities cannot be written as JSON: the record would not load again.
  if (action == kPenaltySet && !std::isfinite(points)) return Unexpected(ErrInvalidPenaltyValue);
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  auto& overall = Fill(c->PointsPenalties);
  std::map<std::string, PointsPenaltyWithReason>* per_event = nullptr;
  // An empty event ID means the penalty counts for the whole championship; otherwise it belongs to
  // that event alone.
  if (!event_id.empty()) {
    auto e = c->FindEventByID(event_id);
    if (!e) return Unexpected(e.error());
    per_event = &Fill((*e)->PointsPenalties);
  }
  // Setting replaces the driver's former penalty and does not add to it: 5 points and then 3 leave
  // 3. The reason is kept with an event's penalty only. Removing a penalty that does not exist
  // changes nothing and is no error.
  if (action == kPenaltySet) {
    if (per_event) {
      (*per_event)[driver_guid] = {points, reason};
    } else {
      overall[driver_guid] = points;
    }
  } else if (per_event) {
    per_event->erase(driver_guid);
  } else {
    overall.erase(driver_guid);
  }
  return deps_.store->UpsertChampionship(ctx, *c);
}

Status ChampionshipManager::ApplyTimePenalty(const Context& ctx, std::string_view championship_id,
                                             std::string_view event_id, std::string_view place_id,
                                             std::string_view action, SessionType type, int index, double seconds) {
  if (action != kPenaltySet && action != kPenaltyRemove) return Unexpected(InvalidAction(action));
  if (action == kPenaltySet && !(std::isfinite(seconds) && std::fabs(seconds) <= kMaxPenaltySeconds)) {
    return Unexpected(ErrInvalidPenaltyValue);
  }
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  auto e = c->FindEventByID(event_id);
  if (!e) return Unexpected(e.error());
  auto s = (*e)->GetSessionByType({type, index});
  if (!s) return Unexpected(s.error());
  // Refers into the loaded championship, so the changes below are part of what is saved at the
  // end.
  ChampionshipSession& session = **s;
  if (!session.Results) return Unexpected(ErrSessionHasNoResult);

  std::vector<Place>& places = Fill(session.Results->Places);
  const std::string type_name(results::Name(session.Type));
  for (Place& p : places) {
    if (p.ID.String() != place_id) continue;
    if (action == kPenaltyRemove) {
      logging::Infof("Removed time penalty from driver UUID: {} in Championship: {} Event: {} Session: {} {}", place_id,
                     championship_id, event_id, type_name, index);
      p.TimePenalty = Duration();
      p.Disqualified = false;
    } else {
      // Fractions of a millisecond are cut off towards zero: 2.5 s gives 2500 ms, and 0.0125 s
      // gives 12 ms.
      auto ms = static_cast<int64_t>(std::trunc(seconds * 1000));
      p.TimePenalty = Duration::Milliseconds(ms);
      // Setting a penalty of exactly zero seconds is how a caller disqualifies; removing the
      // penalty clears both the time and the disqualification.
      if (seconds != 0) {
        logging::Infof("Applied {:.2f} second time penalty to driver UUID: {} in Championship: {} Event: {} Session: "
                       "{} {}",
                       seconds, place_id, championship_id, event_id, type_name, index);
      } else {
        p.Disqualified = true;
        logging::Infof("Disqualified driver UUID: {} in Championship: {} from Event: {} Session: {} {}", place_id,
                       championship_id, event_id, type_name, index);
      }
    }
    break;
  }
  // Runs after the loop because it moves the places about, which would leave the loop's reference
  // on another car.
  ReSort(session.Type, places);
  return deps_.store->UpsertChampionship(ctx, *c);
}

}  // namespace orvalo::championships
