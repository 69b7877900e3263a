// The list, a championship's page and its create and edit form.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/results/handler.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/core/strings.h"
#include "libs/markdown/markdown.h"
#include "orvalo/accounts.h"
#include "orvalo/autofill_record.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/preset_data.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/permission_keys.h"
#include "pkg/championships/standings.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

using views::Dict;
using views::Value;

namespace {

// At most five significant digits, as the standings print points.
std::string PointsText(double p) { return fmt::format("{:.5g}", p); }

// Marks the string as HTML rather than plain text. Both callers in this namespace pass it the
// output of SafeDescription; a new caller must do the same with text that users can edit.
Value HTML(std::string s) { return Value::Trusted(views::Trust::kHTML, std::move(s)); }

// Text that outlives the render (the record's, or a row's the page holds),
// shown where it lies instead of copied.
Value Kept(const std::string& s) { return Value(std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &s)); }

Value Strings(const std::vector<std::string>& v) {
  views::List l;
  for (const auto& s : v) l.push_back(Value(s));
  return Value(std::move(l));
}

}  // namespace

// Permits images embedded as data URIs. The championship's description, the event descriptions and
// the editor's initial content all pass through here, so a change of options affects the three
// alike.
std::string SafeDescription(std::string_view html) {
  return markdown::Sanitize(html, markdown::SanitizeOptions{.image_data_uris = true});
}

// ---- The list ----

void ChampionshipHandler::Index(httpd::ResponseWriter& w, httpd::Request& r) {
  auto listed = deps_.store->ListChampionships();
  if (!listed) return HandleError(w, r, listed.error(), "load championships");
  // Looked up once before the loop, since the answer depends on the account and not on the
  // championship.
  const bool see_inactive = AccountFromRequest(r)->HasPermission(PermissionChampionshipViewInactive);
  views::List active, completed;
  for (const Championship& c : *listed) {
    // An inactive championship is left out without a hint that it exists; opening its page
    // directly answers Forbidden instead.
    if (c.Inactive && !see_inactive) continue;
    // NumEvents adds leaderboard rounds to events, so three events and two rounds are listed as 5.
    Value row = Dict({{"ID", Value(c.ID.String())},
                      {"Name", Value(c.Name)},
                      {"Progress", Value(c.Progress())},
                      {"Inactive", Value(c.Inactive)},
                      {"NumEvents", Value(static_cast<int64_t>(Items(c.Events).size() + Items(c.Leaderboards).size()))},
                      {"NumClasses", Value(c.NumClasses())}});
    (c.Completed() ? completed : active).push_back(std::move(row));
  }
  BaseTemplateVars vars;
  vars.Set("ActiveChampionships", Value(std::move(active))).Set("CompletedChampionships", Value(std::move(completed)));
  deps_.base->MustLoadTemplate(w, r, "championships/index.html", &vars);
}

// ---- Leaderboard rounds ----

Expected<std::vector<results::LeaderboardFilters>> ChampionshipHandler::LoadAndEnhanceLeaderboards(
    const Context& ctx, Championship& c) const {
  // Collects the filters of the rounds that still exist, in round order. Locked rounds are
  // included, because the page shows them too.
  std::vector<results::LeaderboardFilters> out;
  // IDs first: removing a round moves the others in the list.
  std::vector<Uuid> rounds;
  for (const ChampionshipLeaderboard& l : Items(c.Leaderboards)) rounds.push_back(l.LeaderboardID);
  // One line is fetched for each entry in the points table: with Places of 25, 18 and 15, the best
  // three lines are asked for.
  const int page_size = static_cast<int>(c.Points.Places.size());
  for (const Uuid& id : rounds) {
    // A round with a nil ID points at no leaderboard set; it is passed over but stays in the
    // championship.
    if (id.IsNil()) continue;
    auto filters = leaderboards_->FindLeaderboardFiltersByID(id.String());
    if (!filters) {
      // Only a set that is gone removes its round; any other failure leaves the championship as it is.
      if (!filters.error().Is(ErrFileNotFound)) return Unexpected(filters.error());
      logging::WithField("error", filters.error().Message())
          .Errorf("Could not load leaderboard for Championship by ID: {}. Leaderboard will be removed.", id.String());
      // The removal is saved at once, so it lasts even if a later round makes this function return
      // an error.
      c.DeleteLeaderboard(id.String());
      ORVALO_TRY(deps_.store->UpsertChampionship(ctx, c));
      continue;
    }
    // Looked up again by ID, because an earlier removal may have moved the rounds and a pointer
    // taken before the loop would no longer be valid.
    ChampionshipLeaderboard* round = c.GetLeaderboardByID(id.String());
    // A locked round keeps the lines stored in it; an open one gets its lines from the database on
    // every call.
    if (round && !round->Locked) {
      auto lines = deps_.db->Leaderboard(ctx, *filters, page_size, 0);
      if (!lines) return Unexpected(lines.error());
      results::Leaderboard enhanced = deps_.bridge->EnhanceLeaderboard(std::move(lines->Results), c);
      // Replaces the round's lines in c, which Model reads afterwards. They reach the store from
      // here only if a later round is removed and c is saved for that reason.
      round->Leaderboard = std::vector<results::LeaderboardLine>(enhanced.begin(), enhanced.end());
    }
    out.push_back(std::move(*filters));
  }
  return out;
}

// ---- A championship's page ----

// Builds the page model of one championship: the standings, the events with
// their results, the rounds; computed once per request.
struct ChampionshipPage {
  // Keeps references, not copies, so the handler, the request and the championship must outlive
  // the page object and the render.
  ChampionshipPage(const ChampionshipHandler& handler, httpd::Request& request, Championship& championship)
      : h(handler), r(request), c(championship) {}

  const ChampionshipHandler& h;
  httpd::Request& r;
  Championship& c;
  std::string active_event;
  // -1 means that no session tab was asked for; Event then falls back to the last session.
  int64_t active_session = -1;
  std::map<int, std::string> server_names;
  // Empty when the account has no GUID, in which case no result row is marked as the viewer's.
  std::string viewer_guid;
  // These three are members rather than locals of Model because the rows hold pointers into them.
  // They must not be refilled or resized between building the model and rendering it.
  std::vector<SingleEventTable> tables;
  ClassStandings by_class;
  std::vector<ChampionshipStandingWithClass> overall;

  // Display names of car models, made once per model: the rows ask thousands of times.
  class CarNames {
   public:
    explicit CarNames(const results::ContentNamer* namer) : namer_(namer) {}
    // Returns a reference into the map. Later insertions don't disturb it, since std::map nodes
    // stay where they are; another container could break that.
    const Value& Of(const std::string& model) const {
      auto it = names_.find(model);
      // Without a namer the model's own identifier serves as its display name.
      if (it == names_.end()) it = names_.emplace(model, Value(namer_ ? namer_->CarName(model) : model)).first;
      return it->second;
    }

   private:
    const results::ContentNamer* namer_;
    mutable std::map<std::string, Value, std::less<>> names_;
  };
  // Initialised from h, so h must stay declared above it: members are initialised in order of
  // declaration.
  CarNames cars{h.deps_.content_namer.get()};

  std::string ServerName(int id) const {
    auto it = server_names.find(id);
    return it != server_names.end() ? it->second : fmt::format("Server {}", id);
  }

  // The fields of a standing, for each row type that shows one (a member s
  // pointing at the standing, kept by the page until it is rendered, and cars).
  template <typename Row>
  static views::TypeTable<Row>& StandingFields(views::TypeTable<Row>& t) {
    // Returns the table so that StandingRows and PointsRows can chain their own fields after
    // these. Names are shown from the standing itself, whereas the points text is made during the
    // call and so has to be owned by its Value.
    return t.Field("Position", [](const Row& r) { return Value(r.s->Position); })
        .Field("DriverName", [](const Row& r) { return Kept(r.s->DriverName); })
        .Field("DriverGUID", [](const Row& r) { return Kept(r.s->DriverGUID); })
        .Field("Car", [](const Row& r) { return r.cars->Of(r.s->CarModel); })
        .Field("Teams", [](const Row& r) { return Value(r.s->GetTeams()); })
        .Field("Points", [](const Row& r) { return Value(PointsText(r.s->Points)); });
  }

  // One standings row.
  struct StandingRow {
    // Points into the page's by_class or overall, whose elements must stay in place until the
    // render is done.
    const ChampionshipStanding* s;
    const CarNames* cars;
  };
  static const views::TypeTable<StandingRow>& StandingRows() {
    // Built on first use, shared by later requests and deliberately kept for the life of the
    // process. The field functions therefore capture nothing and take everything from the row.
    static const auto* kTable =
        &StandingFields(*new views::TypeTable<StandingRow>("StandingRow"))
             .Field("HasPenalty", [](const StandingRow& r) { return Value(r.s->PointsPenalty != 0); })
             .Field("PointsPenalty", [](const StandingRow& r) { return Value(PointsText(r.s->PointsPenalty)); })
             .Field("GlobalPenalty", [](const StandingRow& r) { return Value(r.s->PointsPenaltyGlobalOnly); });
    return *kTable;
  }
  template <typename Standings>
  Value StandingList(const Standings& list) const {
    // A template because it serves both the standings of one class and the overall list, whose
    // elements carry a class as well.
    std::vector<StandingRow> rows;
    rows.reserve(list.size());
    // Takes the address of the list's own element, so the argument must be a list the page keeps
    // and not a temporary.
    for (const auto& s : list) rows.push_back(StandingRow{&s, &cars});
    return Value(StandingRows().WrapAll(std::move(rows)));
  }

  Value ClassTables(const ClassStandings& by_class) const {
    views::List classes;
    // The order comes from the average finishing positions, not from the key order of the
    // standings map, which is used just for the lookup.
    for (const results::Class& cls : ClassesInAverageFinishingPositionOrder(c)) {
      auto it = by_class.find(cls);
      // A class without standings gets no table at all, rather than an empty one.
      if (it == by_class.end()) continue;
      classes.push_back(Dict({{"Class", Value(cls)}, {"Color", Value(c.ClassColor(cls))}, {"Standings", StandingList(it->second)}}));
    }
    return Value(std::move(classes));
  }

  // One result row, read by the template straight from the place: the page
  // has thousands, so no map is built for each.
  struct PlaceRow {
    // Place and class point into the championship record. Position is worked out before the row is
    // made, because the place does not know its rank within its class.
    const results::Place* place;
    const results::Class* cls;
    int64_t position;
    bool race;
    bool viewer;
    const CarNames* cars;

    Value Names() const {
      // One driver whose name needs no trimming is shown as it lies.
      if (const auto& drivers = Items(place->Drivers); drivers.size() == 1) {
        const std::string& name = drivers.front().Name;
        // Requires a non-empty name without surrounding spaces; anything else takes the slower
        // path through DriverNames, which builds a new string.
        if (!name.empty() && TrimSpace(name).size() == name.size()) return Kept(name);
      }
      std::string names = place->DriverNames();
      // When the driver list yields no names, the place's own DriverName is used. The joined text
      // is a local, so it is moved into the Value and not passed to Kept.
      return names.empty() ? Kept(place->DriverName) : Value(std::move(names));
    }
  };
  static const views::TypeTable<PlaceRow>& PlaceRows() {
    static const auto* kTable =
        &(new views::TypeTable<PlaceRow>("PlaceRow"))
             ->Field("Class", [](const PlaceRow& r) { return Kept(*r.cls); })
             .Field("Position", [](const PlaceRow& r) { return Value(r.position); })
             .Field("PlaceID", [](const PlaceRow& r) { return Value(r.place->ID.String()); })
             .Field("Names", [](const PlaceRow& r) { return r.Names(); })
             .Field("Disqualified", [](const PlaceRow& r) { return Value(r.place->Disqualified); })
             .Field("TimePenalty", [](const PlaceRow& r) { return Value(r.place->TimePenalty); })
             .Field("HasTimePenalty", [](const PlaceRow& r) { return Value(r.place->TimePenalty != Duration()); })
             .Field("Car", [](const PlaceRow& r) { return r.cars->Of(r.place->CarModel); })
             .Field("RaceNumber", [](const PlaceRow& r) { return Value(r.place->RaceNumber); })
             .Field("Team", [](const PlaceRow& r) { return Kept(r.place->Team); })
             .Field("TotalTime", [](const PlaceRow& r) {
               // Total time is given for races; for other session types the cell stays blank.
               return r.race ? Value(r.place->TotalRaceTime) : Value(std::string());
             })
             .Field("NumLaps", [](const PlaceRow& r) { return Value(static_cast<int64_t>(Items(r.place->Laps).size())); })
             .Field("BestLap", [](const PlaceRow& r) { return Value(r.place->BestLapTime()); })
             .Field("IsViewer", [](const PlaceRow& r) { return Value(r.viewer); });
    return *kTable;
  }

  PlaceRow Place(const ChampionshipSession& s, const results::Place& p, size_t index) const {
    // Turns the zero-based index within the class into a position starting at 1. The GUID test
    // comes first so that an account without one is not compared with the drivers at all.
    return PlaceRow{&p, &p.Class, static_cast<int64_t>(index + 1), IsRace(s.Type),
                    !viewer_guid.empty() && p.HasGUID(viewer_guid), &cars};
  }

  Value Session(const ChampionshipEvent& e, const ChampionshipSession& s, int position, bool selected) const {
    views::List classes;
    // An unfinished session, or one without results, still gets its tab data but with an empty
    // class list.
    if (s.Completed() && s.Results) {
      // Each class's places in the result's order, as ResultsByClass groups
      // them, pointed at where they lie: the record outlives the render.
      std::vector<std::pair<const results::Class*, std::vector<const results::Place*>>> groups;
      for (const results::Place& p : Items(s.Results->Places)) {
        // A linear search over the groups keeps the classes in the order in which they first
        // appear in the result, which a map would not.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return *g.first == p.Class; });
        // The key is the class of the group's first place, so it stays valid as long as the record
        // does.
        if (g == groups.end()) g = groups.insert(groups.end(), {&p.Class, {}});
        g->second.push_back(&p);
      }
      for (const auto& [cls, in_class] : groups) {
        std::vector<PlaceRow> places;
        places.reserve(in_class.size());
        for (size_t i = 0; i < in_class.size(); i++) {
          // A place without laps is hidden but still uses up its position: if the second of three
          // has no laps, the rows shown are 1 and 3.
          if (Items(in_class[i]->Laps).empty()) continue;
          places.push_back(Place(s, *in_class[i], i));
        }
        classes.push_back(Dict({{"Class", Value(*cls)}, {"Places", Value(PlaceRows().WrapAll(std::move(places)))}}));
      }
    }
    return Dict({{"Name", Value(s.FullName())},
                 {"Index", Value(position)},
                 {"Type", Value(static_cast<int>(s.Type))},
                 {"TypeIndex", Value(s.Index)},
                 {"Duration", Value(s.DurationString())},
                 {"Completed", Value(s.Completed())},
                 {"IsRace", Value(IsRace(s.Type))},
                 {"DetailedResultsURL", Value(s.DetailedResultsURL())},
                 {"Selected", Value(selected)},
                 {"EventID", Value(e.ID.String())},
                 {"Classes", Value(std::move(classes))}});
  }

  // One driver's line of an event's points (the page keeps the event's table).
  struct PointsRow {
    // Standing and class point into the event's table in the page's tables, so that vector must be
    // complete before such rows are made.
    const ChampionshipStanding* s;
    const CarNames* cars;
    const results::Class* cls;
    // Owned by the row, since it is formatted for the page; empty when the driver has no penalty
    // at this event.
    std::string penalty;
  };
  static const views::TypeTable<PointsRow>& PointsRows() {
    // The penalty is shown where it lies in the row, so the rows must not move again after they
    // have been wrapped.
    static const auto* kTable = &StandingFields(*new views::TypeTable<PointsRow>("PointsRow"))
                                     .Field("Class", [](const PointsRow& r) { return Kept(*r.cls); })
                                     .Field("EventPenalty", [](const PointsRow& r) { return Kept(r.penalty); });
    return *kTable;
  }

  // The table must be the one made from this same event, as its standings become the event's
  // points.
  Value Event(ChampionshipEvent& e, const SingleEventTable& table) {
    const auto& sessions = Items(e.Sessions);
    // The asked-for session tab of the opened event, else the last one.
    int selected = static_cast<int>(sessions.size()) - 1;
    // The index comes from the URL and needs both bounds. With three sessions, 1 opens the second,
    // while 3 or a negative number leaves the last one selected.
    if (e.ID.String() == active_event && active_session >= 0 && active_session < static_cast<int64_t>(sessions.size())) {
      selected = static_cast<int>(active_session);
    }
    views::List session_values, winners;
    for (size_t i = 0; i < sessions.size(); i++) {
      const ChampionshipSession& s = sessions[i];
      session_values.push_back(Session(e, s, static_cast<int>(i), static_cast<int>(i) == selected));
      // A winners entry needs a finished race with results; practice and qualifying sessions add
      // none.
      if (!s.Completed() || !IsRace(s.Type) || !s.Results) continue;
      std::vector<std::string> podium;
      for (const auto& p : Items(s.Results->Places)) {
        // Takes the first three places of the result as a whole, without regard to class. With
        // fewer than three places the list is simply shorter.
        if (podium.size() == 3) break;
        std::string names = p.DriverNames();
        podium.push_back(names.empty() ? p.DriverName : std::move(names));
      }
      winners.push_back(Dict({{"Session", Value(s.FullName())}, {"Names", Strings(podium)}}));
    }
    // The order of the tests decides the label: a completed event is reported as completed even if
    // it also carries a schedule.
    std::string state = e.Completed() ? "completed" : e.InProgress() ? "in-progress" : e.IsScheduled() ? "scheduled" : "not-started";
    // An event without a preset has no name of its own, so its ID is shown.
    std::string name = e.Preset ? e.Preset->Name : e.ID.String();
    std::vector<PointsRow> points;
    // Points are listed once the event is complete; before that the list stays empty even though
    // the table exists.
    if (e.Completed()) {
      for (const auto& [cls, standings] : table.Standings) {
        for (const auto& s : standings) {
          // Event penalties are keyed by driver GUID. A driver without an entry gets blank text
          // instead of 0.
          auto pen = Entries(e.PointsPenalties).find(s.DriverGUID);
          points.push_back(
              PointsRow{&s, &cars, &cls, pen != Entries(e.PointsPenalties).end() ? PointsText(pen->second.Penalty) : ""});
        }
      }
    }
    std::string description;
    if (e.Preset) {
      // Only preset data that offers a description contributes one; otherwise the text stays
      // empty.
      if (auto* d = PresetDataAs<PresetDescription>(e.Preset->Data)) description = d->GetDescription(true);
    }
    // While the event runs, the server is the one it was started on; otherwise it is the scheduled
    // one. A multiplier of 1 is sent as blank text, since it changes nothing, and an unfinished
    // event is not opened even when the URL names it.
    return Dict({{"ID", Value(e.ID.String())},
                 {"Name", Value(name)},
                 {"TrackName", Value(e.TrackName())},
                 {"State", Value(state)},
                 {"CompletedTime", Value(e.CompletedTime)},
                 {"ServerID", Value(e.InProgress() ? e.StartedOnServerID : e.ScheduledServerID())},
                 {"ServerName", Value(ServerName(e.InProgress() ? e.StartedOnServerID : e.ScheduledServerID()))},
                 {"ScheduledTime", Value(e.ScheduledTime())},
                 {"Sessions", Value(std::move(session_values))},
                 {"Multiplier", Value(e.ChampionshipPointsMultiplier != 1 ? PointsText(e.ChampionshipPointsMultiplier) : "")},
                 {"Winners", Value(std::move(winners))},
                 {"HasResults", Value(e.HasResults())},
                 {"HasRaceSession", Value(e.HasRaceSession())},
                 {"Open", Value(e.Completed() && e.ID.String() == active_event)},
                 {"Points", Value(PointsRows().WrapAll(std::move(points)))},
                 {"Description", HTML(SafeDescription(description))}});
  }

  Value Leaderboards(const std::vector<results::LeaderboardFilters>& filters) const {
    views::List out;
    for (const auto& f : filters) {
      // Filters and rounds are matched by ID and not by index, because rounds with a nil ID have
      // no filters and the two lists can differ in length.
      const ChampionshipLeaderboard* round = c.GetLeaderboardByID(f.ID.String());
      if (!round) continue;
      results::Leaderboard lines;
      // Uses the lines held in the round, so a locked round shows its stored ones and an open
      // round those fetched for this request.
      for (const auto& l : Items(round->Leaderboard)) lines.push_back(l);
      // Times come with a separate flag because an unset start or end is a zero time, which the
      // template must be able to tell from a real date.
      out.push_back(Dict({{"ID", Value(f.ID.String())},
                          {"Name", Value(f.Name)},
                          {"Locked", Value(round->Locked)},
                          {"Track", Value(h.deps_.content_namer ? h.deps_.content_namer->TrackName(f.TrackID, f.TrackLayoutID) : f.TrackID)},
                          {"Class", Value(f.Class)},
                          {"CupCategory", Value(f.CupCategory == results::CupCategory::kNone ? std::string() : std::string(results::Name(f.CupCategory)))},
                          {"Cars", Strings(f.SelectedCars())},
                          {"StartTime", Value(f.StartTime)},
                          {"HasStart", Value(!f.StartTime.IsZero())},
                          {"EndTime", Value(f.EndTime)},
                          {"HasEnd", Value(!f.EndTime.IsZero())},
                          {"Table", results::LeaderboardTable(lines, f, h.deps_.content_namer)}}));
    }
    return Value(std::move(out));
  }

  // One cell of the overview: a driver at an event.
  struct CellRow {
    // The row owns its three strings, since they are made for this one cell; the table below shows
    // them from where they lie.
    std::string points, colour, reason;
  };
  static const views::TypeTable<CellRow>& CellRows() {
    static const auto* kTable = &(new views::TypeTable<CellRow>("CellRow"))
                                     ->Field("Points", [](const CellRow& r) { return Kept(r.points); })
                                     .Field("Colour", [](const CellRow& r) { return Kept(r.colour); })
                                     .Field("NoFinishReason", [](const CellRow& r) { return Kept(r.reason); });
    return *kTable;
  }

  Value Overview(const EventList& events, const std::vector<SingleEventTable>& tables,
                 const std::vector<ChampionshipStandingWithClass>& overall) const {
    views::List heads, rows;
    // Headings follow the order of events, and the cells below are built in that same order, so a
    // column's heading and its cells belong together.
    for (ChampionshipEvent* e : events) heads.push_back(Value(ShortenTrackName(e->TrackName())));
    for (const auto& s : overall) {
      std::vector<CellRow> cells;
      cells.reserve(events.size());
      for (size_t i = 0; i < events.size(); i++) {
        // events[i] and tables[i] must describe the same event. Model keeps them parallel by
        // adding one table per event, in order.
        auto cell = StandingsForEntrantAtEvent(events[i], nullptr, s, tables[i]);
        // The reason stands in for no points; a scoring cell shows its points.
        std::string reason = cell.Points == 0 ? std::move(cell.NoFinishReason) : std::string();
        cells.push_back(CellRow{PointsText(cell.Points), std::move(cell.BackgroundColour), std::move(reason)});
      }
      rows.push_back(Dict({{"DriverName", Value(s.DriverName)},
                           {"Points", Value(PointsText(s.Points))},
                           {"Cells", Value(CellRows().WrapAll(std::move(cells)))}}));
    }
    return Dict({{"Events", Value(std::move(heads))}, {"Rows", Value(std::move(rows))}});
  }

  Value Model(const std::vector<results::LeaderboardFilters>& filters) {
    // Meant to run once per page object: the tables are appended, so a second run would add them
    // again and could move the ones that rows already point at.
    EventList events = AllEvents(c);
    LeaderboardList boards = AllLeaderboards(c);
    const int progress = c.Progress();
    const bool multiclass = c.IsMultiClass();
    const bool teams = HasTeams(c);
    // Each event's own table, shared by the overview's column and the event's points.
    for (ChampionshipEvent* e : events) tables.push_back(NewSingleEventTable(c, e, nullptr));
    views::Map m;
    // Before any progress there is nothing to rank, so the standings and the overview are left out
    // and their tabs are not offered.
    if (progress > 0) {
      // The class standings come first because the overall list, the team standings and the
      // overview are derived from them.
      by_class = DriverStandings(c, events, boards, true);
      m["DriverStandings"] = ClassTables(by_class);
      overall = DriverStandingsIgnoreClass(events, boards, by_class);
      if (multiclass) {
        m["OverallStandings"] = StandingList(overall);
      }
      if (teams) {
        views::List classes;
        for (const auto& [cls, list] : TeamStandings(c, events, by_class, true)) {
          views::List rows;
          int pos = 0;
          for (const auto& t : list) {
            // Team positions are counted here, starting at 1 again for each class.
            rows.push_back(Dict({{"Position", Value(++pos)},
                                 {"TeamName", Value(t.TeamName)},
                                 {"Points", Value(PointsText(t.Points))},
                                 {"HasPenalty", Value(t.PointsPenalty != 0)},
                                 {"PointsPenalty", Value(PointsText(t.PointsPenalty))},
                                 {"GlobalPenalty", Value(Entries(c.PointsPenalties).count(t.TeamName) ? Entries(c.PointsPenalties).at(t.TeamName) : 0.0)}}));
          }
          classes.push_back(Dict({{"Class", Value(cls)}, {"Color", Value(c.ClassColor(cls))}, {"Standings", Value(std::move(rows))}}));
        }
        m["TeamStandings"] = Value(std::move(classes));
      }
      m["Overview"] = Overview(events, tables, overall);
    }
    views::List entrants;
    // Needs both an entry list part in the record and a bridge that supports entry lists;
    // otherwise entrants stays empty and its tab disappears.
    if (auto* list = PartAs<EntryList>(c.EntryList); list && h.deps_.bridge->CanEntryList()) {
      for (const Entrant& e : list->ChampionshipEntrants()) {
        for (const Driver& d : e.Drivers) {
          // One row per driver, not per car: an entry shared by three drivers gives three rows
          // with the same team, car and number.
          entrants.push_back(Dict({{"Name", Value(d.Name)},
                                   {"Team", Value(e.Team)},
                                   {"Car", Value(h.deps_.content_namer ? h.deps_.content_namer->CarName(e.CarModel) : e.CarModel)},
                                   {"Number", Value(e.Number)}}));
        }
      }
    }

    // Tabs, in page order; the first shown is the display option's when it is there.
    std::vector<std::pair<std::string, std::string>> tabs;  // (name, id)
    if (progress > 0) {
      tabs.push_back({multiclass ? "Driver Class Standings" : "Driver Standings", "driver-standings"});
      if (multiclass) tabs.push_back({"Overall Driver Standings", "overall-driver-standings"});
      if (teams) tabs.push_back({"Team Standings", "team-standings"});
      tabs.push_back({"Overview", "overview"});
    }
    if (!entrants.empty()) tabs.push_back({"Entrants", "entrants"});
    // Added unconditionally, which guarantees that the tab list is not empty when its front is
    // used below.
    tabs.push_back({"Points Reference", "points-reference"});
    std::string wanted = c.DefaultTab.empty() ? "Driver Standings" : std::string(c.DefaultTab);
    // Without progress the display option is overridden, as the standings tabs it could name do
    // not exist yet.
    if (progress == 0) wanted = entrants.empty() ? "Points Reference" : "Entrants";
    std::string first;
    for (const auto& [name, id] : tabs) {
      // With several classes the first tab is called "Driver Class Standings", so the option
      // "Driver Standings" is matched by ID as well as by name.
      if (name == wanted || (wanted == "Driver Standings" && id == "driver-standings")) first = id;
    }
    // The wanted tab may be missing, for example "Team Standings" in a championship without teams;
    // the first tab is opened then.
    if (first.empty()) first = tabs.front().second;
    views::List tab_values;
    for (const auto& [name, id] : tabs) tab_values.push_back(Dict({{"Name", Value(name)}, {"ID", Value(id)}, {"Active", Value(id == first)}}));

    views::List places;
    for (size_t i = 0; i < c.Points.Places.size(); i++) {
      // Places worth nothing are left out but numbering goes by index: points of 25, 0 and 15 list
      // places 1 and 3.
      if (c.Points.Places[i] == 0) continue;
      places.push_back(Dict({{"Place", Value(static_cast<int64_t>(i + 1))}, {"Points", Value(PointsText(c.Points.Places[i]))}}));
    }
    views::List event_values;
    // Runs after the tables have all been added, because the point rows keep addresses inside
    // them.
    for (size_t i = 0; i < events.size(); i++) event_values.push_back(Event(*events[i], tables[i]));

    m["ID"] = Value(c.ID.String());
    m["Name"] = Value(c.Name);
    m["Inactive"] = Value(c.Inactive);
    m["Progress"] = Value(progress);
    m["IsMultiClass"] = Value(multiclass);
    m["HasTeams"] = Value(teams);
    m["Tabs"] = Value(std::move(tab_values));
    m["Entrants"] = Value(std::move(entrants));
    m["HasRaceNumbers"] = Value(c.EntryListHasRaceNumbers());
    m["Places"] = Value(std::move(places));
    m["BestLapPoints"] = Value(PointsText(c.Points.BestLap));
    m["PolePositionPoints"] = Value(PointsText(c.Points.PolePosition));
    m["IgnoreXWorstEvents"] = Value(c.IgnoreXWorstEvents);
    m["Description"] = HTML(SafeDescription(c.Description));
    m["Events"] = Value(std::move(event_values));
    m["NumEvents"] = Value(static_cast<int64_t>(events.size()));
    m["Leaderboards"] = Leaderboards(filters);
    m["NumLeaderboards"] = Value(static_cast<int64_t>(Items(c.Leaderboards).size()));
    m["AcceptingRegistrations"] = Value(c.IsAcceptingRegistrations());
    m["RegistrationDeadline"] = Value(static_cast<const Time&>(c.RegistrationForm.RegistrationDeadline));
    m["HasDeadline"] = Value(!c.RegistrationForm.RegistrationDeadline.IsZero());
    m["RequireSteam"] = Value(c.RegistrationForm.RequireRegistrationWithSteam);
    m["RegistrationEnabled"] = Value(c.RegistrationForm.Enabled);
    m["NumPendingRegistrations"] = Value(c.NumPendingRegistrations());
    m["LoopingPractice"] = Value(c.LoopingPracticeSessionDurationString());
    return Value(std::move(m));
  }
};

void ChampionshipHandler::View(httpd::ResponseWriter& w, httpd::Request& r) {
  // The result lives until the end of the function, so the page and its rows can point into the
  // record while the template is rendered.
  auto c = FindChampionship(r);
  if (!c) {
    if (c.error().Is(ErrChampionshipNotFound)) return pages::NotFound(w, r);
    return HandleError(w, r, c.error(), "find championship");
  }
  // A deleted championship can still be found in the store; to the visitor it looks the same as
  // one that never existed.
  if (c->IsDeleted()) return pages::NotFound(w, r);
  auto account = AccountFromRequest(r);
  if (c->Inactive && !account->HasPermission(PermissionChampionshipViewInactive)) return pages::Forbidden(w, r);
  auto extra = deps_.bridge->ChampionshipHTML(r, *c);
  if (!extra) return HandleError(w, r, extra.error(), "build championship description");

  ChampionshipPage page{*this, r, *c};
  page.active_event = pages::QueryValue(r, "event-id");
  const std::string index = pages::QueryValue(r, "session-index");
  int64_t parsed = -1;
  // The whole text must be a number: "2" gives 2, while "2x" and an empty value count as no
  // choice.
  if (auto [p, ec] = std::from_chars(index.data(), index.data() + index.size(), parsed);
      ec != std::errc() || p != index.data() + index.size()) {
    // Needed because from_chars has already stored 2 for an input such as "2x" before the leftover
    // text is noticed.
    parsed = -1;
  }
  page.active_session = parsed;
  page.viewer_guid = account->GUID;
  // Without a fleet the names stay empty and ServerName falls back to text such as "Server 3".
  if (deps_.fleet) {
    for (const auto& [id, s] : deps_.fleet->GetServerStatus()) page.server_names[id] = s.ServerName;
  }
  for (ChampionshipEvent& e : Fill(c->Events)) {
    // The fleet is passed on by reference below, so it must exist; an event without a preset has
    // nothing to prepare.
    if (!e.Preset || !deps_.fleet) continue;
    if (auto* b = PresetDataAs<PresetBuilder>(e.Preset->Data)) {
      b->InitPresetTemplate(*deps_.base->ViewRenderer, *deps_.manager_store, *deps_.fleet);
    }
  }
  // Must come before Model: it may remove rounds from the championship and it fills in the lines
  // that Model then shows.
  auto filters = LoadAndEnhanceLeaderboards(r.ctx, *c);
  if (!filters) return HandleError(w, r, filters.error(), "Load and enhance Championship leaderboards");

  views::List links;
  for (const NavigationItem& l : deps_.bridge->ChampionshipManagementLinks(*c)) {
    views::List keys;
    for (const auto& k : l.Permissions) keys.push_back(Value(k));
    links.push_back(Dict({{"Name", Value(l.Name)}, {"Href", Value(l.Href)}, {"Icon", Value(l.Icon)}, {"Permissions", Value(std::move(keys))}}));
  }
  views::List servers;
  for (const auto& [id, name] : page.server_names) servers.push_back(Dict({{"ID", Value(id)}, {"Name", Value(name)}}));
  BaseTemplateVars vars;
  // Model hands out rows that point into page and the record, so both have to stay alive until the
  // template call at the end.
  vars.Set("Championship", page.Model(*filters))
      .Set("CanEntryList", deps_.bridge->CanEntryList())
      .Set("CanInverseGrid", deps_.bridge->CanInverseGrid())
      .Set("CanRegisterEntrants", deps_.bridge->CanRegisterEntrants())
      .Set("ManagementLinks", Value(std::move(links)))
      .SetHTML("DescriptionHTML", std::move(*extra))
      .Set("ActiveEventID", page.active_event)
      .Set("ActiveSessionIndex", page.active_session)
      .Set("Servers", Value(std::move(servers)));
  deps_.base->MustLoadTemplate(w, r, "championships/view.html", &vars);
}

// ---- Create and edit ----

void ChampionshipHandler::CreateOrEdit(httpd::ResponseWriter& w, httpd::Request& r) {
  // The same handler serves creating and editing, for showing the form and for receiving it; the
  // championship ID in the route tells the two apart.
  const bool editing = r.params.count("championshipID") > 0;
  Championship c;
  if (editing) {
    auto found = FindChampionship(r);
    if (!found) return HandleError(w, r, found.error(), "find championship");
    c = std::move(*found);
  } else {
    c = NewChampionship();
    // Where entry lists are not supported the record gets an explicit "no entry list" value
    // instead of being left unset.
    c.EntryList = deps_.bridge->CanEntryList() ? deps_.bridge->NewEntryList() : NewNoEntryList();
    if (deps_.bridge->CanRegisterEntrants()) {
      c.RegistrationForm.GameRegistrationFormOptions = deps_.bridge->RegistrationFormOptions();
    }
  }
  // The same conditions go into encoding and decoding, so a field hidden when the form is shown is
  // treated alike when it is posted.
  const ExtraShowConditions conditions = ShowConditions();
  const bool entry_lists = deps_.bridge->CanEntryList();
  // A stored championship may have no entry list yet. The form code below takes a reference to its
  // value, so one is created first.
  if (entry_lists && !c.EntryList.HasValue()) c.EntryList = deps_.bridge->NewEntryList();

  if (r.method != "POST") {
    // The editor loads its initial content as markup: it gets what the page would show.
    c.Description = SafeDescription(c.Description);
    auto form = EncodeFormData(r, w, record::Ref::Of(c), "championship", "", conditions);
    if (!form) return HandleError(w, r, form.error(), "encode championship form");
    BaseTemplateVars vars;
    vars.ScrollspySidebar = true;
    if (form->decorator) vars.ScrollspyLinks = form->decorator->ScrollspyLinks;
    std::string entry_list_html;
    bool furniture = false;
    if (entry_lists) {
      auto* list = PartAs<EntryList>(c.EntryList);
      furniture = list && list->EntryListNeedsFurniture();
      // Declared outside the branch because target may refer to its content until the form has
      // been encoded.
      record::Any override_value;
      // Some entry lists are edited through a form type of their own: the list is converted, and
      // the converted value is what gets encoded.
      if (auto* o = PartAs<PresetFormOverride>(c.EntryList)) {
        auto made = o->ToForm(*deps_.game);
        if (!made) return HandleError(w, r, made.error(), "encode championship entry list form (encodable)");
        override_value = std::move(*made);
      }
      record::Ref target = override_value.HasValue() ? override_value.ref() : c.EntryList.ref();
      // The "EntryList." prefix separates these fields from the championship's own. Decoding below
      // uses the same form name and prefix, so change them together.
      auto list_form = EncodeFormData(r, w, target, "championship_entrylist", "EntryList.", conditions);
      if (!list_form) return HandleError(w, r, list_form.error(), "encode entry list form");
      // The entry list's links follow the championship's, and the save link is added last, which
      // matches the order of the forms.
      if (list_form->decorator) {
        for (const auto& l : list_form->decorator->ScrollspyLinks) vars.ScrollspyLinks.push_back(l);
      }
      if (furniture) vars.ScrollspyLinks.push_back({"section-entry-list", "Entry List", false});
      entry_list_html = std::move(list_form->html);
    }
    vars.ScrollspyLinks.push_back({"save-championship", "Save Championship", false});
    views::List autofill;
    // Suggestions are optional: if they cannot be listed, the form is shown without them and no
    // error is raised.
    if (auto entrants = deps_.manager_store->ListAutoFillEntrants()) {
      for (const AutoFillEntrant& e : *entrants) {
        autofill.push_back(Dict({{"ID", Value(e.ID.String())},
                                 {"Name", Value(e.Name)},
                                 {"SteamID", Value(e.SteamID)},
                                 {"Team", Value(e.Team)},
                                 {"IsVIP", Value(e.IsVIP)}}));
      }
    }
    vars.Set("IsEditing", editing)
        .Set("Championship", Dict({{"ID", Value(c.ID.String())}, {"Name", Value(c.Name)}}))
        .SetHTML("ChampionshipForm", std::move(form->html))
        .SetHTML("EntryListForm", std::move(entry_list_html))
        .Set("CanEntryList", entry_lists)
        .Set("EntryListFormNeedsFurniture", furniture)
        .Set("AutoFillEntrants", Value(std::move(autofill)));
    return deps_.base->MustLoadTemplate(w, r, "championships/edit.html", &vars);
  }

  // Both class settings are remembered before decoding overwrites c, so that a change can be
  // noticed further down.
  const bool multiclass = c.Points.MultiClass;
  const ClassType class_type = c.Points.ClassType;
  if (Status st = DecodeFormData(r, w, record::Ref::Of(c), "championship", "", conditions); !st) {
    // Input that fails validation sends the user back with a message and saves nothing; any other
    // failure is answered as an error.
    if (st.error().Is(formulate::ErrFormFailedValidation)) {
      cookiesession::AddErrorFlash(w, r,
                                   "There were some errors in the Championship data you entered. Please correct the "
                                   "errors and try again.");
      return cookiesession::RedirectToReferer(w, r);
    }
    return HandleError(w, r, st.error(), "decode form");
  }
  if (entry_lists) {
    if (auto* o = PartAs<PresetFormOverride>(c.EntryList)) {
      auto made = o->ToForm(*deps_.game);
      if (!made) return HandleError(w, r, made.error(), "decode championship entry list form (decodable)");
      if (Status st = DecodeFormData(r, w, made->ref(), "championship_entrylist", "EntryList.", conditions); !st) {
        return HandleError(w, r, st.error(), "decode championship entry list form data");
      }
      // Carries the decoded values back into the entry list. Without this step the edits would
      // remain in the temporary form and be lost.
      if (Status st = o->FromForm(*made); !st) {
        return HandleError(w, r, st.error(), "decode championship entry list form (override)");
      }
    } else if (Status st = DecodeFormData(r, w, c.EntryList.ref(), "championship_entrylist", "EntryList.", conditions);
               !st) {
      return HandleError(w, r, st.error(), "decode entry list form");
    }
  }
  if (auto* list = PartAs<EntryList>(c.EntryList)) {
    for (const Entrant& e : list->ChampionshipEntrants()) {
      // Runs after the entry list has been decoded, since both the flag and the new team come from
      // the posted form, and before the save that stores the moved points.
      if (e.TransferExistingPointsToNewTeam) TransferExistingTeamPointsToCurrentTeam(c, e);
    }
  }
  if (auto* with = PartAs<PresetWithEntrants>(c.EntryList)) {
    for (AutoFillEntrant e : with->AutoFillEntrants()) {
      // Saving suggestions is a side effect: a failure is logged and the championship is still
      // saved.
      if (Status st = deps_.manager_store->UpsertAutoFillEntrant(r.ctx, e, false); !st) {
        logging::WithField("error", st.error().Message()).Errorf("Could not save entrant for autofill");
      }
    }
  }
  // Class settings decide how results are grouped, so a change calls for importing them again.
  // This is done on c ahead of the save, and a failed import does not prevent that save.
  if (c.Points.MultiClass != multiclass || !(c.Points.ClassType == class_type)) {
    logging::Infof("Championship multiclass settings changed for: {}, reimporting all events", c.ID.String());
    if (Status st = ReimportResults(r.ctx, c); !st) {
      logging::WithField("error", st.error().Message())
          .Errorf("Could not reimport championship results, likely they are missing or incorrect.");
      cookiesession::AddErrorFlash(w, r,
                                   "Multiclass setting was changed, but we couldn't reimport the Championship results. "
                                   "Likely they are missing or incorrect. Setting will remain unchanged.");
      c.Points.MultiClass = multiclass;
    } else {
      cookiesession::AddFlash(w, r, "Multiclass setting was changed, all events have been reimported successfully");
    }
  }
  if (Status st = deps_.store->UpsertChampionship(r.ctx, c); !st) {
    return HandleError(w, r, st.error(), "save championship");
  }
  const std::string to = "/championship/" + c.ID.String();
  if (editing) return pages::RedirectWithFlash(w, r, to, "Successfully edited Championship!");
  // A new championship leads on to its next step: the leaderboard import if that button was used,
  // otherwise adding the first event.
  if (pages::FormValue(pages::PostedForm(r), "action") == "importLeaderboard") {
    return pages::RedirectWithFlash(w, r, to + "/import-leaderboard",
                                    "Successfully created Championship. Redirecting to import a Leaderboard.");
  }
  pages::RedirectWithFlash(w, r, to + "/event", "Successfully created Championship. Now you need to add some events!");
}

}  // namespace orvalo::championships
