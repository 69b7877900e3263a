/*
 * Turns a championship's completed sessions and leaderboards into ranked driver tables, per class
 * or over all classes. DriverStandingsInClass does the main work: it gives drivers rows, adds up
 * their points, takes off dropped events and penalties, and passes the standings to RankStandings.
 * DriverStandingsIgnoreClass merges the class tables and ranks them again. Ties on points are
 * settled by a Countback, filled through ForEachClassPosition, the walk CountPositionsForDriver
 * also uses. Row indices link these steps, so a row keeps its index from collecting to ranking.
 */
#include "pkg/championships/standings.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace orvalo::championships {

using results::Place;
using results::SessionType;

namespace {

bool InClass(const results::Class& place_class, const results::Class& cls) {
  return cls == kAnyClassInChampionship || place_class == cls;
}

// Passes on completed sessions whose Places exist, so callbacks may dereference s.Results->Places
// unchecked. A return inside a callback moves on to the next session. This overload hands out
// mutable sessions because DriverStandingsInClass writes missing GUIDs into them.
template <typename F>
void ForEachCompletedSession(ChampionshipEvent& e, F&& f) {
  if (!e.Sessions) return;
  for (ChampionshipSession& s : *e.Sessions) {
    if (s.Completed() && s.Results && s.Results->Places) f(s);
  }
}
template <typename F>
void ForEachCompletedSession(const ChampionshipEvent& e, F&& f) {
  for (const ChampionshipSession& s : Items(e.Sessions)) {
    if (s.Completed() && s.Results && s.Results->Places) f(s);
  }
}

using RowIndex = std::unordered_map<std::string, size_t>;

// Calls f once with the row of each ranked GUID the place belongs to: its own
// driver's and its drivers'.
template <typename F>
void ForEachRowOf(const Place& p, const RowIndex& rows, F&& f) {
  size_t seen[8];
  size_t n = 0;
  auto visit = [&](const std::string& guid) {
    if (guid.empty()) return;
    auto it = rows.find(guid);
    if (it == rows.end()) return;
    // DriverGUID can appear again among Drivers. Without this check the same finish would count
    // twice for that driver.
    for (size_t i = 0; i < n && i < 8; i++) {
      if (seen[i] == it->second) return;
    }
    if (n < 8) seen[n] = it->second;
    n++;
    f(it->second);
  };
  visit(p.DriverGUID);
  for (const auto& d : Items(p.Drivers)) visit(d.GUID);
}

// Each ranked entry's count of finishes at every position 1..depth, counted once
// per call, so the countback compares rows instead of walking every result for
// every pair and depth.
class Countback {
 public:
  // The extra column lets a position from 1 to depth index its row directly. With depth 3 the
  // width is 4, and row 2, position 1 is counts_[9].
  Countback(size_t rows, int depth) : width_(static_cast<size_t>(depth) + 1), counts_(rows * width_, 0) {}
  // Nothing is range checked: position must not exceed depth, which ForEachClassPosition ensures
  // by stopping there.
  void Add(size_t row, int position) { counts_[row * width_ + static_cast<size_t>(position)]++; }
  // -1: a ranks first, 1: b does, 0: level at every position.
  int Compare(size_t a, size_t b) const {
    const int* ca = &counts_[a * width_];
    const int* cb = &counts_[b * width_];
    // The first differing position decides: counts of 1, 0, 1 beat 1, 0, 0 at position 3.
    for (size_t p = 1; p < width_; p++) {
      if (ca[p] != cb[p]) return ca[p] > cb[p] ? -1 : 1;
    }
    return 0;
  }

 private:
  // Must be declared before counts_, whose initialiser reads it; members are initialised in
  // declaration order.
  size_t width_;
  std::vector<int> counts_;
};

// Walks the class positions the countback counts, up to depth: every place of
// the class in result order in each completed race, then each leaderboard's lines.
template <typename OnPlace, typename OnLine>
void ForEachClassPosition(const results::Class& cls, const EventList& events, const LeaderboardList& leaderboards,
                          int depth, OnPlace on_place, OnLine on_line) {
  for (const ChampionshipEvent* e : events) {
    ForEachCompletedSession(*e, [&](const ChampionshipSession& s) {
      if (!IsRace(s.Type)) return;
      // Positions count places of the class alone. In the order LMP, GT3, LMP the third car is
      // second in LMP, but third under kAnyClassInChampionship. A disqualified place takes up a
      // position here too, unlike in the scoring.
      int pos = 0;
      for (const Place& p : *s.Results->Places) {
        if (!InClass(p.Class, cls)) continue;
        if (++pos > depth) break;
        on_place(p, pos);
      }
    });
  }
  for (const ChampionshipLeaderboard* l : leaderboards) {
    int pos = 0;
    for (const results::LeaderboardLine& line : Items(l->Leaderboard)) {
      if (!InClass(line.Class, cls)) continue;
      if (++pos > depth) break;
      on_line(line, pos);
    }
  }
}

// Drivers' counts, rows by the index the GUID maps to.
Countback DriverCountback(const results::Class& cls, const EventList& events, const LeaderboardList& leaderboards,
                          int depth, const RowIndex& rows, size_t num_rows) {
  Countback counts(num_rows, depth);
  ForEachClassPosition(
      cls, events, leaderboards, depth,
      [&](const Place& p, int pos) { ForEachRowOf(p, rows, [&](size_t row) { counts.Add(row, pos); }); },
      [&](const results::LeaderboardLine& line, int pos) {
        // A GUID without a row is skipped, since the table is sized for num_rows and cannot grow.
        if (auto it = rows.find(line.GUID); it != rows.end()) counts.Add(it->second, pos);
      });
  return counts;
}

// Orders standings by points, then the countback, then GUID, and numbers them;
// entries level on points and at every position share a position and are Even.
template <typename S>
void RankStandings(std::vector<S>& list, const Countback& cb, const std::vector<size_t>& row_of) {
  // Sorts indices, not the list, because row_of is keyed by an entry's place in the unsorted list.
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  auto before = [&](size_t a, size_t b) {
    if (list[a].Points != list[b].Points) return list[a].Points > list[b].Points;
    int c = cb.Compare(row_of[a], row_of[b]);
    if (c != 0) return c < 0;
    return list[a].DriverGUID < list[b].DriverGUID;
  };
  std::sort(order.begin(), order.end(), before);
  std::vector<S> sorted;
  std::vector<size_t> rows;
  sorted.reserve(list.size());
  for (size_t i : order) {
    sorted.push_back(std::move(list[i]));
    rows.push_back(row_of[i]);
  }
  for (size_t i = 0; i < sorted.size(); i++) {
    if (i == 0) {
      sorted[i].Position = 1;
      continue;
    }
    // Comparing with the neighbour above is enough because the list is sorted. Positions leave no
    // gaps: points 25, 25, 18 with the first two level give 1, 1, 2.
    if (sorted[i].Points == sorted[i - 1].Points && cb.Compare(rows[i - 1], rows[i]) == 0) {
      sorted[i].Position = sorted[i - 1].Position;
      sorted[i].Even = true;
      sorted[i - 1].Even = true;
    } else {
      sorted[i].Position = sorted[i - 1].Position + 1;
    }
  }
  list = std::move(sorted);
}

// Drops the lowest X of the per-event points when fewer than the completed
// events; equal points are dropped in event order. A negative X drops nothing.
template <typename Remove>
void DropWorstEvents(int x, const EventList& events, const double* points, const char* has, Remove remove) {
  int completed = 0;
  for (const ChampionshipEvent* e : events) completed += e->Completed() ? 1 : 0;
  // x must be below the number of completed events, whether or not the driver took part: of 3
  // events x = 2 drops two, x = 3 none.
  if (x <= 0 || x >= completed) return;
  std::vector<std::pair<double, size_t>> entries;
  for (size_t i = 0; i < events.size(); i++) {
    // A completed event without a counted result enters as 0. Points of 10, absent and 18 give 10,
    // 0, 18: x = 1 drops the absence at no cost, x = 2 also takes off the 10.
    if (has[i]) {
      entries.emplace_back(points[i], i);
    } else if (events[i]->Completed()) {
      entries.emplace_back(0, i);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < entries.size() && i < static_cast<size_t>(x); i++) remove(entries[i].first, entries[i].second);
}

// A team's points of one event, gathered before they go into the standing's tables.
struct TeamEvent {
  // Points at the Team text of a Place in the championship, so the places must stay put until the
  // tables are filled.
  const std::string* team;
  size_t event;
  int64_t race_number;
  double points;
};

struct DriverRow {
  ChampionshipStanding s;
  std::vector<TeamEvent> team_events;
  std::vector<std::pair<const std::string*, double>> team_totals;  // summed in scoring order
  // Counts results, not events: two scored sessions of one event make 2.
  int counted = 0;

  // Adds to the team's running total and to its entry for the event, creating either when missing.
  // Names are compared by text, since each place holds its own string. A second session in the
  // event adds its points, and its race number replaces the earlier one.
  void AddTeamEvent(const std::string& team, size_t event, int64_t race_number, double points) {
    auto total = std::find_if(team_totals.begin(), team_totals.end(), [&](const auto& t) { return *t.first == team; });
    if (total == team_totals.end()) {
      team_totals.emplace_back(&team, points);
    } else {
      total->second += points;
    }
    for (TeamEvent& t : team_events) {
      if (t.event == event && *t.team == team) {
        t.race_number = race_number;
        t.points += points;
        return;
      }
    }
    team_events.push_back({&team, event, race_number, points});
  }
};

}  // namespace

// Missing team and event entries start at 0 through operator[]. Points add up across calls, while
// the last race number stands.
void ChampionshipStanding::AddEventForTeam(const std::string& team, const std::string& event_id, int64_t race_number,
                                           double points) {
  ChampionshipStandingTeams& t = Teams[team];
  ChampionshipStandingTeamEvent& e = t.EventIDs[event_id];
  e.RaceNumber = race_number;
  e.Points += points;
  t.Points += points;
}

std::string ChampionshipStanding::GetTeams() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : Teams) names.push_back(name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// The pointers refer to elements of c.Events, so the list must not outlive them. No events give an
// empty list.
EventList AllEvents(Championship& c) {
  EventList out;
  if (c.Events) {
    for (ChampionshipEvent& e : *c.Events) out.push_back(&e);
  }
  return out;
}

LeaderboardList AllLeaderboards(Championship& c) {
  LeaderboardList out;
  if (c.Leaderboards) {
    for (ChampionshipLeaderboard& l : *c.Leaderboards) out.push_back(&l);
  }
  return out;
}

// Step 1 fixes the row indices and event_rows, which step 2 reads back by position. Team tables
// are filled before the drops, so they still hold dropped events. Drops look at event points
// alone, so a penalty does not change which event is worst.
std::vector<ChampionshipStanding> DriverStandingsInClass(Championship& c, const results::Class& cls,
                                                         const EventList& events,
                                                         const LeaderboardList& leaderboards, bool apply_penalties) {
  std::vector<DriverRow> rows;
  RowIndex by_guid;
  // Per event, the rows of the drivers of its places of the class, in the order
  // scoring walks them, found once while collecting.
  std::vector<std::vector<size_t>> event_rows(events.size());
  // Returns the driver's row index, making the row at first sight. Name, car and player flag stay
  // as first seen, except that an empty name is filled by a later sighting. It returns an index
  // because push_back may move the rows.
  auto row = [&](const std::string& guid, const std::string& name, const std::string& car, bool player) -> size_t {
    auto [it, made] = by_guid.try_emplace(guid, rows.size());
    if (made) {
      DriverRow r;
      r.s.DriverName = name;
      r.s.DriverGUID = guid;
      r.s.CarModel = car;
      r.s.IsPlayer = player;
      rows.push_back(std::move(r));
    } else if (rows[it->second].s.DriverName.empty()) {
      rows[it->second].s.DriverName = name;
    }
    return it->second;
  };

  // 1. The drivers, named after the last event they drove in.
  for (size_t ei = events.size(); ei-- > 0;) {
    ForEachCompletedSession(*events[ei], [&](ChampionshipSession& s) {
      int unknown = 0;
      for (Place& p : *s.Results->Places) {
        if (p.Class != cls || !p.Drivers) continue;
        for (results::PlaceDriver& d : *p.Drivers) {
          // Two nameless drivers of one session become unknown-0 and unknown-1, while drivers
          // without a GUID who share a name share one row.
          if (d.GUID.empty()) d.GUID = d.Name.empty() ? fmt::format("unknown-{}", unknown++) : "unknown-" + d.Name;
          event_rows[ei].push_back(row(d.GUID, d.Name, p.CarModel, d.IsPlayer));
        }
      }
    });
  }
  // Leaderboards come after the events, so a driver already found in an event keeps that car and
  // any name recorded there.
  for (auto it = leaderboards.rbegin(); it != leaderboards.rend(); ++it) {
    for (const results::LeaderboardLine& line : Items((*it)->Leaderboard)) {
      if (line.Class == cls) row(line.GUID, line.Name, line.CarModel, true);
    }
  }
  for (DriverRow& r : rows) {
    if (r.s.DriverName.empty()) r.s.DriverName = "(no name recorded by server)";
  }

  // Each row's points per event of the list, and whether it had a counted result there.
  const size_t num_events = events.size();
  // Row i, event ei is at i * num_events + ei: with 3 events, row 2 starts at 6, and
  // DropWorstEvents gets a pointer to that start. has_event uses char because vector<bool> has no
  // plain array to point into.
  std::vector<double> event_points(rows.size() * num_events, 0);
  std::vector<char> has_event(rows.size() * num_events, 0);

  // 2. The sessions' points.
  const ChampionshipPoints& pts = c.Points;
  for (size_t ei = 0; ei < events.size(); ei++) {
    ChampionshipEvent& e = *events[ei];
    // Walks event_rows[ei] in step with the places, across the event's sessions. The class filter
    // and driver counts must match step 1, or points go to the wrong drivers.
    size_t cursor = 0;
    ForEachCompletedSession(e, [&](ChampionshipSession& s) {
      FastestLap fastest = s.FastestLapInClass(cls);
      double leader = static_cast<double>(s.ClassLeaderRaceTime(cls).Count());
      int m = 0;
      for (const Place& p : *s.Results->Places) {
        if (p.Class != cls) continue;
        const size_t first = cursor, count = p.Drivers ? p.Drivers->size() : 0;
        // Advanced before the disqualified check, so a skipped car's drivers are stepped over too.
        // Such a car does not raise m, and the next one moves up: with the winner out, second is
        // paid as first.
        cursor += count;
        if (p.Disqualified) continue;
        double points = 0;
        switch (s.Type) {
          case SessionType::kQualifying: points = m == 0 ? pts.PolePosition : 0; break;
          case SessionType::kRace:
          case SessionType::kInverseGridRace: {
            double finished = static_cast<double>(p.TotalRaceTime.Count()) + static_cast<double>(p.TimePenalty.Count());
            // At 90 percent with a leader on 3600 s the limit is 3240 s, so 3200 s plus a 30 s
            // penalty falls short. The break leaves points at 0, but the place still raises m, so
            // cars behind do not move up.
            if (p.TotalRaceTime.Count() == 0 || p.LapTimeSum().Count() == 0 ||
                pts.RequiredRaceTimePercentage / 100 * leader > finished) {
              break;
            }
            double g = s.Type == SessionType::kInverseGridRace ? pts.InverseGridPointsMultiplier : 1;
            points = c.PointsForPlace(m + 1) * g;
            if (fastest.Time.Count() > 0 && !fastest.DriverGUID.empty() && p.HasGUID(fastest.DriverGUID)) {
              points += pts.BestLap * g;
            }
            break;
          }
          default: break;
        }
        m++;
        double q = points * e.ChampionshipPointsMultiplier;
        // Each driver of the car gets the full points; they are not shared out.
        for (size_t k = first; k < first + count; k++) {
          const size_t i = event_rows[ei][k];
          DriverRow& r = rows[i];
          r.s.Points += q;
          event_points[i * num_events + ei] += q;
          has_event[i * num_events + ei] = 1;
          r.counted++;
          if (!p.Team.empty()) r.AddTeamEvent(p.Team, ei, p.RaceNumber, q);
        }
      }
    });
  }

  // 3. The leaderboards' points.
  for (const ChampionshipLeaderboard* l : leaderboards) {
    int n = 0;
    for (const results::LeaderboardLine& line : Items(l->Leaderboard)) {
      if (line.Class != cls) continue;
      // Step 1 made a row for each line of this class, so the lookup adds none. These points stay
      // out of event_points and are never dropped.
      rows[by_guid[line.GUID]].s.Points += c.PointsForPlace(++n);
    }
  }

  // 4. The worst events, then 5. the penalties.
  std::vector<std::string> event_ids;
  for (const ChampionshipEvent* e : events) event_ids.push_back(e->ID.String());
  const auto& penalties = Entries(c.PointsPenalties);
  for (size_t i = 0; i < rows.size(); i++) {
    DriverRow& r = rows[i];
    for (const TeamEvent& t : r.team_events) {
      r.s.Teams[*t.team].EventIDs[event_ids[t.event]] = {t.race_number, t.points};
    }
    for (const auto& [team, total] : r.team_totals) r.s.Teams[*team].Points = total;
    // A single counted result is kept whatever x says. The check also covers an empty event list,
    // when the tables have no element to point at.
    if (r.counted > 1) {
      DropWorstEvents(c.IgnoreXWorstEvents, events, &event_points[i * num_events], &has_event[i * num_events],
                      [&](double points, size_t ei) {
        r.s.Points -= points;
        r.s.IgnoredEventIDs.insert(event_ids[ei]);
      });
    }
    if (apply_penalties) {
      if (auto it = penalties.find(r.s.DriverGUID); it != penalties.end()) {
        r.s.PointsPenalty = it->second;
        r.s.PointsPenaltyGlobalOnly = it->second;
        r.s.Points -= it->second;
      }
    }
    // An event's penalties apply whatever apply_penalties says, even when the event was dropped. A
    // championship penalty of 5 and an event penalty of 3 give a PointsPenalty of 8 and a
    // PointsPenaltyGlobalOnly of 5.
    for (const ChampionshipEvent* e : events) {
      const auto& event_penalties = Entries(e->PointsPenalties);
      if (auto it = event_penalties.find(r.s.DriverGUID); it != event_penalties.end()) {
        r.s.PointsPenalty += it->second.Penalty;
        r.s.Points -= it->second.Penalty;
      }
    }
  }

  // 6. and 7. Order and number.
  std::vector<ChampionshipStanding> out;
  out.reserve(rows.size());
  for (DriverRow& r : rows) out.push_back(std::move(r.s));
  // out keeps the order of rows, so an entry's countback row is its own index and by_guid still
  // fits.
  std::vector<size_t> row_of(out.size());
  std::iota(row_of.begin(), row_of.end(), 0);
  Countback cb = DriverCountback(cls, events, leaderboards, static_cast<int>(out.size()), by_guid, out.size());
  RankStandings(out, cb, row_of);
  return out;
}

ClassStandings DriverStandings(Championship& c, const EventList& events, const LeaderboardList& leaderboards,
                               bool apply_penalties) {
  ClassStandings out;
  // The classes come from the whole championship, so one without results in the given lists gets
  // an empty table.
  for (const results::Class& cls : c.GetClassesInCompletedSessions()) {
    out[cls] = DriverStandingsInClass(c, cls, events, leaderboards, apply_penalties);
  }
  return out;
}

std::vector<ChampionshipStandingWithClass> DriverStandingsIgnoreClass(Championship& c, const EventList& events,
                                                                      const LeaderboardList& leaderboards,
                                                                      bool apply_penalties) {
  return DriverStandingsIgnoreClass(events, leaderboards, DriverStandings(c, events, leaderboards, apply_penalties));
}

std::vector<ChampionshipStandingWithClass> DriverStandingsIgnoreClass(const EventList& events,
                                                                      const LeaderboardList& leaderboards,
                                                                      const ClassStandings& by_class) {
  std::vector<ChampionshipStandingWithClass> list;
  for (const auto& [cls, standings] : by_class) {
    for (const ChampionshipStanding& s : standings) {
      ChampionshipStandingWithClass w;
      // Copies the base part alone. RankStandings later replaces the class position with the
      // overall one.
      static_cast<ChampionshipStanding&>(w) = s;
      w.Class = cls;
      list.push_back(std::move(w));
    }
  }
  // A driver listed in two classes shares one row of counts.
  RowIndex rows;
  std::vector<size_t> row_of;
  for (const auto& s : list) row_of.push_back(rows.try_emplace(s.DriverGUID, rows.size()).first->second);
  Countback cb = DriverCountback(std::string(kAnyClassInChampionship), events, leaderboards,
                                 static_cast<int>(list.size()), rows, rows.size());
  RankStandings(list, cb, row_of);
  return list;
}

ClassStandings DriverStandingsSingleEvent(Championship& c, ChampionshipEvent* event,
                                          ChampionshipLeaderboard* leaderboard) {
  EventList events;
  LeaderboardList leaderboards;
  if (event) events.push_back(event);
  if (leaderboard) leaderboards.push_back(leaderboard);
  // Leaves out the championship's penalties alone; the event's own still apply.
  return DriverStandings(c, events, leaderboards, false);
}

// Using position as the depth ends each walk there, so only its last step can add 1.
int CountPositionsForDriver(Championship&, const results::Class& cls, const EventList& events,
                            const LeaderboardList& leaderboards, int position, const std::string& guid) {
  int count = 0;
  ForEachClassPosition(
      cls, events, leaderboards, position,
      [&](const Place& p, int pos) { count += pos == position && p.HasGUID(guid) ? 1 : 0; },
      [&](const results::LeaderboardLine& line, int pos) { count += pos == position && line.GUID == guid ? 1 : 0; });
  return count;
}

// Goes through the positions until the counts differ, rereading the results for each. If none
// differs, GUID order gives the first value and the second is true.
std::pair<bool, bool> DriverHadBetterFinishingPositions(Championship& c, const results::Class& cls,
                                                        const EventList& events, const LeaderboardList& leaderboards,
                                                        int depth, const std::string& a, const std::string& b) {
  for (int p = 1; p <= depth; p++) {
    int ca = CountPositionsForDriver(c, cls, events, leaderboards, p, a);
    int cb = CountPositionsForDriver(c, cls, events, leaderboards, p, b);
    if (ca != cb) return {ca > cb, false};
  }
  return {a < b, true};
}

std::vector<results::Class> ClassesInAverageFinishingPositionOrder(const Championship& c) {
  std::vector<std::pair<double, results::Class>> keyed;
  for (const results::Class& cls : c.GetClassesInCompletedSessions()) {
    double sum = 0;
    int n = 0;
    for (const ChampionshipEvent& e : Items(c.Events)) {
      if (!e.Completed()) continue;
      ForEachCompletedSession(e, [&](const ChampionshipSession& s) {
        const auto& places = *s.Results->Places;
        // The index starts at 0 and runs over all classes: LMP at 0 and 2 averages 1, GT3 at 1 and
        // 3 averages 2.
        for (size_t i = 0; i < places.size(); i++) {
          if (places[i].Class != cls) continue;
          sum += static_cast<double>(i);
          n++;
        }
      });
    }
    // A class without places gets 0 and so sorts to the front; the stable sort keeps equal
    // averages in the order found.
    keyed.emplace_back(n == 0 ? 0 : sum / n, cls);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<results::Class> out;
  for (auto& [avg, cls] : keyed) out.push_back(std::move(cls));
  return out;
}

// One line for each ORVALO_RECORD_EXTERN in the header; the two lists have to match.
ORVALO_RECORD_DEFINE(ChampionshipStandingTeamEvent);
ORVALO_RECORD_DEFINE(ChampionshipStandingTeams);
ORVALO_RECORD_DEFINE(ChampionshipStanding);
ORVALO_RECORD_DEFINE(ChampionshipStandingWithClass);
ORVALO_RECORD_DEFINE(TeamStanding);
ORVALO_RECORD_DEFINE(ChampionshipStandingWithTableInfo);

}  // namespace orvalo::championships
