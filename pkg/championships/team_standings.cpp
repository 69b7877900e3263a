// Team standings and the helpers of the standings tables.

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "pkg/championships/standings.h"

namespace orvalo::championships {

using results::Place;
using results::SessionType;

namespace {

// Background colour StandingsForEntrantAtEvent gives an entrant whose own standing lists the event
// or leaderboard among its ignored ones.
constexpr std::string_view kIgnoredColour = "rgb(255 172 172)";

// One team's running total while a class is being added up. event_points and has_event run
// parallel to the event list, one slot per event. has_event keeps an entry worth 0 points apart
// from an event the team has no entry for, which the points alone can't tell.
struct TeamRow {
  TeamStanding t;
  std::vector<double> event_points;
  std::vector<char> has_event;
};

// Each team's finishes at positions 1..depth of the class's races, counted once.
std::vector<std::vector<int>> TeamCounts(const results::Class& cls, const EventList& events, int depth,
                                         const std::map<std::string, size_t>& rows) {
  // The outer index is the team's row and the inner one the position. Slot 0 stays unused because
  // positions start at 1, hence depth + 1 slots.
  std::vector<std::vector<int>> counts(rows.size(), std::vector<int>(depth + 1, 0));
  for (const ChampionshipEvent* e : events) {
    for (const ChampionshipSession& s : Items(e->Sessions)) {
      if (!s.Completed() || !s.Results ||
          (s.Type != SessionType::kRace && s.Type != SessionType::kInverseGridRace)) {
        continue;
      }
      // The position is counted within the class: places of other classes are passed over without
      // moving it. With places A (this class), X (another class), B (this class), B counts as
      // second, not third.
      int pos = 0;
      for (const Place& p : Items(s.Results->Places)) {
        if (p.Class != cls) continue;
        if (++pos > depth) break;
        // A team missing from rows still takes up its position, because pos was raised before this
        // lookup. Skipping it earlier would move the teams behind it up by one.
        if (auto it = rows.find(p.Team); it != rows.end()) counts[it->second][pos]++;
      }
    }
  }
  return counts;
}

}  // namespace

ClassTeamStandings TeamStandings(Championship& c, const EventList& events, const LeaderboardList& leaderboards,
                                 bool apply_penalties) {
  // The driver tables have to come first, since the overload below reads a team's points out of
  // each driver's per-team entries. Both steps get the same penalty flag, so drivers and teams
  // agree on whether penalties are applied.
  return TeamStandings(c, events, DriverStandings(c, events, leaderboards, apply_penalties), apply_penalties);
}

// Works class by class through the driver tables: adds up points per team, drops the worst events,
// takes off the penalty, then sorts. Dropping comes before the penalty, so a penalty never changes
// which events count as worst.
ClassTeamStandings TeamStandings(const Championship& c, const EventList& events, const ClassStandings& drivers,
                                 bool apply_penalties) {
  std::unordered_map<std::string, size_t> event_index;
  // If an ID occurred twice in the list, emplace would keep the first index, and all the points
  // for that ID would land there.
  for (size_t i = 0; i < events.size(); i++) event_index.emplace(events[i]->ID.String(), i);
  int completed = 0;
  for (const ChampionshipEvent* e : events) completed += e->Completed() ? 1 : 0;
  const int x = c.IgnoreXWorstEvents;
  const auto& penalties = Entries(c.PointsPenalties);

  ClassTeamStandings out;
  for (const auto& [cls, standings] : drivers) {
    std::vector<TeamRow> rows;
    std::map<std::string, size_t> by_name;
    // A car scores once per event however many of its drivers are listed; cars
    // are told apart by team and race number, since two teams may carry one number.
    std::set<std::tuple<size_t, size_t, int64_t>> scored;  // team row, event, race number
    for (const ChampionshipStanding& s : standings) {
      for (const auto& [team, entries] : s.Teams) {
        // by_name holds an index into rows, not a pointer, because rows grows while the drivers
        // are read and may move its elements. rows.size() is read before the push below, so it is
        // the index the new row will get.
        auto [it, made] = by_name.try_emplace(team, rows.size());
        if (made) {
          TeamRow r;
          r.t.TeamName = team;
          r.event_points.assign(events.size(), 0);
          r.has_event.assign(events.size(), 0);
          rows.push_back(std::move(r));
        }
        // Taken only after the possible push_back, which could otherwise leave this reference
        // dangling.
        TeamRow& r = rows[it->second];
        for (const auto& [event_id, entry] : entries.EventIDs) {
          auto e = event_index.find(event_id);
          // An ID that is not in the event list gets the index one past the end. Its points enter
          // the total below but no per-event slot, so they can't be dropped as a worst event.
          size_t ei = e == event_index.end() ? events.size() : e->second;
          // A false result means another driver of the same car already brought in these points.
          // If two drivers share car 7 and both carry 25 points for the event, the team gets 25,
          // not 50.
          if (!scored.emplace(it->second, ei, entry.RaceNumber).second) continue;
          r.t.Points += entry.Points;
          if (ei < events.size()) {
            r.event_points[ei] += entry.Points;
            r.has_event[ei] = 1;
          }
        }
      }
    }
    for (TeamRow& r : rows) {
      bool any = std::any_of(r.has_event.begin(), r.has_event.end(), [](char h) { return h != 0; });
      // Events are dropped only when more have been completed than are to be dropped. With x = 2
      // nothing is dropped until a third event is completed, as otherwise no result would be left
      // to count. A team without an entry in a listed event is left alone.
      if (any && x > 0 && x < completed) {
        std::vector<std::pair<double, size_t>> list;
        for (size_t i = 0; i < events.size(); i++) {
          if (r.has_event[i]) {
            list.emplace_back(r.event_points[i], i);
          } else if (events[i]->Completed()) {
            list.emplace_back(0, i);
          }
        }
        // Lowest points first; the stable sort keeps equal scores in event order, so the earlier
        // event is dropped. With scores 10, missed, 4, 10 and x = 2, the missed event and the 4
        // go, and the total falls from 24 to 20.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < list.size() && i < static_cast<size_t>(x); i++) {
          r.t.Points -= list[i].first;
          // The ID is recorded even when the dropped event was worth 0, so IgnoredEventIDs also
          // names events the team missed.
          r.t.IgnoredEventIDs.insert(events[list[i].second]->ID.String());
        }
      }
      if (apply_penalties) {
        // Penalties are looked up by team name alone, so a team that appears in several classes
        // has the full penalty taken off in each of them. The total may go below zero.
        if (auto it = penalties.find(r.t.TeamName); it != penalties.end()) {
          r.t.PointsPenalty = it->second;
          r.t.Points -= it->second;
        }
      }
    }
    // One position per team is compared when breaking ties, so finishes below the number of teams
    // in the class are not looked at.
    const int depth = static_cast<int>(rows.size());
    auto counts = TeamCounts(cls, events, depth, by_name);
    // Row numbers are sorted instead of the rows, because counts is indexed by row number and
    // would no longer match if the rows moved.
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (rows[a].t.Points != rows[b].t.Points) return rows[a].t.Points > rows[b].t.Points;
      // Equal points are settled by the most wins, then the most second places, and so on. With
      // one win each and two second places against one, the team with two goes ahead.
      for (int p = 1; p <= depth; p++) {
        if (counts[a][p] != counts[b][p]) return counts[a][p] > counts[b][p];
      }
      // Names are unique within a class because by_name keys the rows by them. The comparison
      // therefore has no ties left and the order is the same on every run.
      return rows[a].t.TeamName < rows[b].t.TeamName;
    });
    // Indexing creates the entry even if no team was found, so each class of the driver tables
    // gets a list, possibly an empty one.
    std::vector<TeamStanding>& list = out[cls];
    for (size_t i : order) list.push_back(std::move(rows[i].t));
  }
  return out;
}

int CountPositionsForTeam(const Championship&, const results::Class& cls, const EventList& events, int position,
                          const std::string& team) {
  // Positions start at 1. The guard also keeps a negative value from becoming the size of the
  // counts table.
  if (position < 1) return 0;
  std::map<std::string, size_t> one{{team, 0}};
  // With a single team in the map, its counts are in row 0. Passing the position as the depth ends
  // the walk of each session once that position has been passed.
  auto counts = TeamCounts(cls, events, position, one);
  return counts[0][position];
}

bool TeamHadBetterFinishingPositions(const Championship&, const results::Class& cls, const EventList& events,
                                     int depth, const std::string& a, const std::string& b) {
  // This check is needed for more than speed: two equal names would collapse into one map key,
  // TeamCounts would return a single row, and counts[1] below would not exist.
  if (a == b) return false;
  auto counts = TeamCounts(cls, events, depth, {{a, 0}, {b, 1}});
  for (int p = 1; p <= depth; p++) {
    // The first position where the counts differ decides, even if the other team has more finishes
    // further down. Equal counts to the full depth give false whichever way round the teams are
    // passed.
    if (counts[0][p] != counts[1][p]) return counts[0][p] > counts[1][p];
  }
  return false;
}

// A team is listed when a place of a counted class that scores (not
// disqualified) names it and has drivers: the same as asking TeamStandings,
// without computing every table.
bool HasTeams(Championship& c) {
  // Only classes from this list can make the answer true; a team named in a place of another class
  // is passed over.
  std::vector<results::Class> classes = c.GetClassesInCompletedSessions();
  for (const ChampionshipEvent& e : Items(c.Events)) {
    for (const ChampionshipSession& s : Items(e.Sessions)) {
      if (!s.Completed() || !s.Results) continue;
      for (const Place& p : Items(s.Results->Places)) {
        if (p.Team.empty() || p.Disqualified || Items(p.Drivers).empty()) continue;
        if (std::find(classes.begin(), classes.end(), p.Class) != classes.end()) return true;
      }
    }
  }
  return false;
}

// The index counts from zero, so 0 is the leader. Three fixed colours are followed by a green
// scale up to index 9 and a blue one after it, each darkening by 3 per step. Index 3 gives
// rgb(214, 245, 214) and index 10 gives rgb(178, 176, 225).
std::string PositionColour(size_t index) {
  auto rgb = [](int64_t r, int64_t g, int64_t b) {
    // Far down a long table the sums turn negative: index 70 gives -2, -4 and 45, which comes out
    // as rgb(0, 0, 45).
    auto clamp = [](int64_t v) { return std::clamp<int64_t>(v, 0, 255); };
    return fmt::format("rgb({}, {}, {})", clamp(r), clamp(g), clamp(b));
  };
  // Signed on purpose: with the unsigned index the subtraction would wrap to a huge number and be
  // clamped to 255 instead of 0.
  const auto i = static_cast<int64_t>(index);
  switch (index) {
    case 0: return "#fefebe";
    case 1: return "#dce0e1";
    case 2: return "#ffde9e";
    default: break;
  }
  if (index < 10) return rgb(223 - 3 * i, 254 - 3 * i, 223 - 3 * i);
  return rgb(208 - 3 * i, 206 - 3 * i, 255 - 3 * i);
}

// Gathers what StandingsForEntrantAtEvent needs, so a whole table of entrants can be looked up
// against one calculation. Either pointer may be null; without an event, EventID and Disqualified
// stay as constructed.
SingleEventTable NewSingleEventTable(Championship& c, ChampionshipEvent* event, ChampionshipLeaderboard* leaderboard) {
  SingleEventTable t;
  t.Standings = DriverStandingsSingleEvent(c, event, leaderboard);
  for (const auto& [cls, list] : t.Standings) {
    // ByGUID points into the lists held by Standings, so those lists must not grow or be reordered
    // while the table is in use. try_emplace keeps the first entry of a driver who appears in more
    // than one class.
    for (size_t i = 0; i < list.size(); i++) t.ByGUID.try_emplace(list[i].DriverGUID, &list[i], i);
  }
  if (leaderboard) t.LeaderboardID = leaderboard->LeaderboardID.String();
  if (!event) return t;
  t.EventID = event->ID.String();
  // A driver was disqualified when the first place holding them in a session was.
  for (const ChampionshipSession& s : Items(event->Sessions)) {
    if (!s.Completed() || !s.Results) continue;
    // Started afresh for each session, so a disqualification in any one completed session is
    // enough to mark the driver. The views point into the results, which do not change during the
    // walk.
    std::unordered_set<std::string_view> seen;
    for (const Place& p : Items(s.Results->Places)) {
      for (const auto& d : Items(p.Drivers)) {
        // The insert has to stand before the test of the place: it marks the driver as seen even
        // when the place is not disqualified. Swapped, a later disqualified place would mark a
        // driver whose first place counted.
        if (seen.insert(d.GUID).second && p.Disqualified) t.Disqualified.insert(d.GUID);
      }
    }
  }
  return t;
}

// Fills in the answer for an entrant without a result first and returns it if the table doesn't
// hold the driver; otherwise the single-event standing replaces the base part. The standing passed
// in supplies only the driver's GUID and the ignored events.
ChampionshipStandingWithTableInfo StandingsForEntrantAtEvent(const ChampionshipEvent* event,
                                                             const ChampionshipLeaderboard* leaderboard,
                                                             const ChampionshipStanding& standing,
                                                             const SingleEventTable& table) {
  ChampionshipStandingWithTableInfo out;
  out.NoFinishReason = "DNS";
  out.BackgroundColour = "#ffffff";
  if (event) {
    // An entrant missing from a completed event did not start; while the event is still open a
    // dash stands there instead.
    out.NoFinishReason = event->Completed() ? "DNS" : "-";
    if (standing.IgnoredEventIDs.count(table.EventID)) out.BackgroundColour = kIgnoredColour;
  }
  if (leaderboard && standing.IgnoredEventIDs.count(table.LeaderboardID)) out.BackgroundColour = kIgnoredColour;
  auto found = table.ByGUID.find(standing.DriverGUID);
  if (found == table.ByGUID.end()) return out;
  const auto& [single, index] = found->second;
  // Assigning through the base type copies only the standing and leaves the reason and colour set
  // above in place.
  static_cast<ChampionshipStanding&>(out) = *single;
  // Zero points alone doesn't tell a disqualification from a finish outside the points, so the
  // table's Disqualified set decides between DQ and 0.
  if (single->Points != 0) {
    out.BackgroundColour = PositionColour(index);
  } else if (event && table.Disqualified.count(standing.DriverGUID)) {
    out.NoFinishReason = "DQ";
    out.BackgroundColour = "#ffcaca";
  } else {
    out.NoFinishReason = "0";
    out.BackgroundColour = "#ebcaff";
  }
  return out;
}

ChampionshipStandingWithTableInfo StandingsForEntrantAtEvent(Championship& c, ChampionshipEvent* event,
                                                             ChampionshipLeaderboard* leaderboard,
                                                             const ChampionshipStanding& standing) {
  // Computes the complete event table for one entrant. When a page needs many entrants, build the
  // table once and call the other overload.
  return StandingsForEntrantAtEvent(event, leaderboard, standing, NewSingleEventTable(c, event, leaderboard));
}

// Rewrites the team name in the stored results of completed events, so the finish counts above
// follow the entrant to the new team. Places change in place in the championship passed in.
void TransferExistingTeamPointsToCurrentTeam(Championship& c, const Entrant& entrant) {
  if (!c.Events) return;
  for (ChampionshipEvent& e : *c.Events) {
    if (!e.Completed() || !e.Sessions) continue;
    for (ChampionshipSession& s : *e.Sessions) {
      if (!s.Results || !s.Results->Places) continue;
      for (Place& p : *s.Results->Places) {
        // A negative number on the entrant matches any car; otherwise the place must carry the
        // same race number as well as one of the entrant's drivers.
        if (entrant.Number >= 0 && entrant.Number != p.RaceNumber) continue;
        // Drivers without a GUID are left out so that an unfilled driver slot can't claim a place.
        bool theirs = std::any_of(entrant.Drivers.begin(), entrant.Drivers.end(),
                                  [&](const Driver& d) { return !d.GUID.empty() && p.HasGUID(d.GUID); });
        if (theirs) p.Team = entrant.Team;
      }
    }
  }
}

namespace {

// Up to n characters of s, upper-cased.
std::string UpperChars(std::string_view s, size_t n) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  // Counts characters, not bytes, so an accented letter takes up one of the n. A byte that is not
  // valid UTF-8 also counts as one, so the loop always moves forward.
  for (size_t taken = 0; left > 0 && taken < n; taken++) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) {  // not UTF-8: the byte as it is
      out.push_back(static_cast<char>(*p));
      p++;
      left--;
      continue;
    }
    // Four bytes hold any single UTF-8 character.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    // Input moves on by the length read, while the output grew by the length written: upper-casing
    // can change how many bytes a character takes.
    p += len;
    left -= len;
  }
  return out;
}

}  // namespace

// Takes the first three characters of the last word, without a closing (AI) mark: "Ann Example
// (AI)" becomes "EXA". An empty name gives an empty string.
std::string DriverInitials(std::string_view name) {
  std::string_view n = name;
  if (n.size() > 3 && n.ends_with("(AI)")) n.remove_suffix(4);
  while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  std::string_view last = n;
  if (size_t at = n.rfind(' '); at != std::string_view::npos) last = n.substr(at + 1);
  if (last.size() < 3) {
    // A last word of one byte is too short to tell drivers apart, so the whole name comes back as
    // it was passed, any (AI) mark included: "Driver B" stays "Driver B". Two bytes are
    // upper-cased as they are, so "Ann Yu" gives "YU".
    if (last.size() == 1) return std::string(name);
    return UpperChars(last, last.size());
  }
  return UpperChars(last, 3);
}

std::string ShortenTrackName(std::string_view name) {
  // Without a blank, find returns npos and substr takes the whole name.
  std::string_view first = name.substr(0, name.find(' '));
  if (first.size() <= 4) return std::string(first);
  // The first word has more than four bytes here, so first[4] exists. In "abcé" the é fills bytes
  // 3 and 4; the cut at 4 falls inside it and backs off to 3, giving "abc".
  size_t cut = 4;
  // Never split a character: back off to where the one at the cut begins.
  while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) cut--;
  return std::string(first.substr(0, cut));
}

}  // namespace orvalo::championships
