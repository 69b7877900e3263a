// The leaderboard pages: lap times from request filters or a saved set, saving
// and deleting saved sets, and the CSV export.
#include <climits>

#include "internal/results/handler.h"
#include "internal/results/permission_keys.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/markdown/markdown.h"
#include "orvalo/accounts.h"
#include "orvalo/pages/pages.h"
#include "orvalo/templates_funcs.h"
#include "pkg/results/leaderboard_csv.h"

namespace orvalo::results {

using views::Map;
using views::Value;

namespace {

// Serves both as the row limit and as the step between pages: page 2 reads from row 2 * 50 = 100.
constexpr int kLeaderboardPageSize = 50;
// The row limit of one CSV export, which has no paging: a board of 12,000 lines would yield the
// first 10,000.
constexpr int kCSVLines = 10000;

// The session types a filter offers; inverse-grid races are not among them.
constexpr SessionType kAvailableSessionTypes[] = {SessionType::kPractice, SessionType::kQualifying,
                                                  SessionType::kWarmUp, SessionType::kRace};

std::string Lap(Duration d) { return FormatDuration(d, true); }

// "2025-01-31T20:00", the form of the date and time fields; empty for the zero time.
std::string FieldTime(const Time& t) {
  // Without this test, an unset time would fill the field with year 1. Other times are shown in
  // UTC and cut to the minute, so 14:07:59 becomes "14:07".
  if (t.IsZero()) return "";
  auto c = t.UTC().Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// Flattens one line into the strings and numbers the template prints, so names, links and times
// are formatted here. The keys are what the template looks up, so renaming one means changing both
// sides.
Map LineModel(const LeaderboardLine& l) {
  Map m;
  m["Name"] = ShortenDriverName(l.Name, "");
  m["DriverURL"] = fmt::format("/driver/{}", l.DriverID);
  m["CupCategory"] = l.CupCategory == CupCategory::kNone ? "" : std::string(Name(l.CupCategory));
  m["CupColour"] = std::string(Colour(l.CupCategory));
  m["TrackID"] = l.TrackID;
  m["TrackLayoutID"] = l.TrackLayoutID;
  m["CarModel"] = l.CarModel;
  m["Class"] = std::string(l.Class);
  m["LapTime"] = Lap(l.LapTime);
  Duration delta = l.DeltaToBest();
  // The line that holds the best time has a delta of zero and shows "-"; only a positive delta
  // gets the "+" sign.
  m["Delta"] = delta.Count() > 0 ? "+" + Lap(delta) : "-";
  views::List sectors;
  for (const Sector& s : Items(l.Sectors)) sectors.push_back(Lap(s.Time));
  m["Sectors"] = std::move(sectors);
  m["Ballast"] = l.Ballast;
  m["NumLaps"] = l.NumLaps;
  // Server 2 with the URL key "abc" gives "/server/2/result/abc", the same form of path the
  // Discord message links to.
  m["ResultURL"] = fmt::format("/server/{}/result/{}", l.ServerID, l.URLKey());
  m["ResultTitle"] = fmt::format("{}, {}", Name(l.SessionType), FullTimeFormat(l.ResultDate));
  return m;
}

// What the save key allows is checked here, not only in the page: a POST
// without it just shows the page.
bool WantsSave(const httpd::Request& r) {
  if (r.method != "POST") return false;
  // Comes after the method test, so the form is read only for a POST.
  if (pages::FormValue(pages::PostedForm(r), "action") != "save") return false;
  return AccountFromRequest(r)->HasPermission(PermissionLeaderboardsSave);
}

// The map yields its groups sorted by name, while the presets inside a group keep the order of
// their vector.
Value PresetGroups(const std::map<std::string, std::vector<PresetChoice>>& groups) {
  views::List out;
  for (const auto& [name, presets] : groups) {
    views::List items;
    for (const auto& p : presets) items.push_back(views::Dict({{"ID", p.ID.String()}, {"Name", p.Name}}));
    out.push_back(views::Dict({{"Name", name}, {"Presets", std::move(items)}}));
  }
  return out;
}

// Lists at most one entry per group, taken from its first preset that has a championship name. A
// group whose presets are named "", "Spring" and "Spring" gives one "Spring" entry with the second
// preset's championship ID, and a group without such a name gives none.
Value ChampionshipChoices(const std::map<std::string, std::vector<PresetChoice>>& groups) {
  views::List out;
  for (const auto& [name, presets] : groups) {
    // Presets in this group are passed over even when they carry a championship name.
    if (name == kPresetsGroup) continue;
    for (const auto& p : presets) {
      if (p.ChampionshipName.empty()) continue;
      out.push_back(views::Dict({{"ID", p.ChampionshipID.String()}, {"Name", p.ChampionshipName}}));
      break;
    }
  }
  return out;
}

}  // namespace

// Turns a saved description into markup the template prints as HTML. Sanitize has to run before
// the kHTML mark is put on, because marked text is no longer escaped; text from any other source
// must take the same path. An empty description stays a plain empty string.
Value SafeDescription(std::string_view html) {
  if (html.empty()) return Value("");
  return Value::Trusted(views::Trust::kHTML, markdown::Sanitize(html));
}

// Lets a template call TrackName and CarName on the namer. The method table is built on the first
// call and then shared; it is deliberately kept on the heap without a delete, so it outlives any
// static destructor at exit. The shared pointer goes into the wrapped value, which keeps the namer
// alive while the template uses it.
Value ContentNamerValue(std::shared_ptr<const ContentNamer> namer) {
  static const auto* kNamer =
      &(new views::TypeTable<ContentNamer>("ContentNamer"))
           ->Method("TrackName",
                    [](const ContentNamer& n, std::span<const Value> a) -> Expected<Value> {
                      // The arguments come from template text, so their number is checked before
                      // the span is indexed; a wrong count becomes an error instead of a read past
                      // the end.
                      if (a.size() != 2) return Unexpected(Error::New("TrackName: want track and layout"));
                      return Value(n.TrackName(a[0].String(), a[1].String()));
                    })
           .Method("CarName", [](const ContentNamer& n, std::span<const Value> a) -> Expected<Value> {
             if (a.size() != 1) return Unexpected(Error::New("CarName: want a car model"));
             return Value(n.CarName(a[0].String()));
           });
  return kNamer->Wrap(std::move(namer));
}

// Builds the model of the table alone, without the filter form around it. The filters are copied
// into a shared record, so the table stays valid after RenderLeaderboard has moved its own filters
// away.
Value LeaderboardTable(const Leaderboard& lines, const LeaderboardFilters& filters,
                       std::shared_ptr<const ContentNamer> namer) {
  views::List rows;
  rows.reserve(lines.size());
  for (const auto& l : lines) rows.push_back(LineModel(l));
  views::List sector_columns;
  // Column headings count from 1: three sectors give 1, 2 and 3.
  for (size_t i = 1; i <= lines.NumSectors(); i++) sector_columns.push_back(static_cast<int64_t>(i));
  Map lb;
  lb["Lines"] = std::move(rows);
  lb["SectorColumns"] = std::move(sector_columns);
  lb["HasBallast"] = lines.HasBallast();
  lb["HasClasses"] = lines.HasClasses();
  return views::Dict({{"Leaderboard", std::move(lb)},
                      {"LeaderboardFilter", views::RecordValue(std::make_shared<const LeaderboardFilters>(filters))},
                      {"ContentNamer", ContentNamerValue(std::move(namer))}});
}

// Builds the filter set from the request. The CSV link repeats the query of this page, parsed and
// encoded again, so that the export reads the same filters.
void Handler::Leaderboards(httpd::ResponseWriter& w, httpd::Request& r) {
  auto filters = NewLeaderboardFilters(r);
  if (!filters) return pages::Fail(w, r, 500, filters.error(), "Could not parse leaderboard filters");
  std::string query = EncodeQuery(ParseQuery(r.raw_query));
  RenderLeaderboard(w, r, std::move(*filters), "/leaderboard/download.csv?" + query);
}

// Shows a stored set. A failed lookup of any kind, an ID that is not a UUID included, answers 404.
void Handler::ViewLeaderboard(httpd::ResponseWriter& w, httpd::Request& r) {
  auto filters = deps_.leaderboard_store->FindLeaderboardFiltersByID(r.Param("leaderboardFilterID"));
  if (!filters) return pages::NotFound(w, r);
  // The link names the set instead of spelling out its filters, so a download uses the set as it
  // is stored at that moment. It must be built before the filters are moved into the call below.
  std::string csv = "/leaderboard/download.csv?filter=" + filters->ID.String();
  RenderLeaderboard(w, r, std::move(*filters), csv);
}

// Shared end of both page handlers: either saves the filters and redirects, or gathers the
// choices, the lap times and the saved sets and fills the template. Each lookup that fails ends
// the request with a 500, so nothing of the page is written until all of them have succeeded.
void Handler::RenderLeaderboard(httpd::ResponseWriter& w, httpd::Request& r, LeaderboardFilters filters,
                                const std::string& csv_url) {
  // Saving comes first and returns by redirect, so no lap times are queried for it and reloading
  // the next page does not post the form again.
  if (WantsSave(r)) {
    if (auto st = deps_.leaderboard_store->UpsertLeaderboardFilters(r.ctx, filters); !st) {
      return pages::Fail(w, r, 500, st.error(), "Could not save leaderboard filters");
    }
    // The upsert takes the filters by reference and fills in a missing ID, so the ID is set by now
    // even for a new set.
    return pages::RedirectWithFlash(w, r, "/leaderboard/" + filters.ID.String(), "Leaderboard created successfully.");
  }
  int page = PageArg(r, kLeaderboardPageSize);
  // The presets are passed as a callback that reads them from the same manager store the saved
  // sets live in; the pointer to this handler is captured, so the callback relies on the handler
  // being alive.
  auto choices = deps_.db->LeaderboardFilters(r.ctx, [this] { return PresetChoices(deps_.leaderboard_store->Store()); });
  if (!choices) return pages::Fail(w, r, 500, choices.error(), "Couldn't build filters for leaderboard");
  // The last two arguments are limit and offset; page counts from 0, so the first page has offset
  // 0.
  auto lb = deps_.db->Leaderboard(r.ctx, filters, kLeaderboardPageSize, page * kLeaderboardPageSize);
  if (!lb) return pages::Fail(w, r, 500, lb.error(), "Couldn't build leaderboard");
  auto saved = deps_.leaderboard_store->ListLeaderboardFilters();
  if (!saved) return pages::Fail(w, r, 500, saved.error(), "Couldn't list saved leaderboard filters");

  const ContentNamer& namer = *deps_.content_name;
  std::string heading = "Leaderboards", title = "Leaderboards";
  // A named set wins over its track: "Spring" gives the heading "Spring" and the title "Spring /
  // Leaderboard". Without a name, the track's name is used, and with neither, the plain
  // "Leaderboards" stays.
  if (filters.IsPreset() && !filters.Name.empty()) {
    heading = filters.Name;
    title = filters.Name + " / Leaderboard";
  } else if (!filters.TrackID.empty()) {
    heading = title = namer.TrackName(filters.TrackID, filters.TrackLayoutID) + " Leaderboard";
  }
  // Only the route of a saved set has this parameter. A set with an identity shown without it is
  // marked as a preview below.
  bool on_saved_page = r.Param("leaderboardFilterID") != "";

  views::List tracks;
  for (const auto& t : choices->Tracks) {
    // Track and layout travel as one form value joined by a comma, so track "monza" without a
    // layout is "monza,". Both parts must match for the entry to be selected, otherwise every
    // layout of the track would be.
    tracks.push_back(views::Dict({{"Value", t.Track + "," + t.Layout},
                                  {"Name", namer.TrackName(t.Track, t.Layout)},
                                  {"Selected", t.Track == filters.TrackID && t.Layout == filters.TrackLayoutID}}));
  }
  views::List cars;
  for (const auto& c : choices->Cars) {
    cars.push_back(views::Dict({{"ID", c}, {"Name", namer.CarName(c)}, {"Selected", filters.CarSelected(c)}}));
  }
  views::List drivers;
  for (const auto& d : choices->Drivers) {
    // Unlike tracks and cars, drivers carry no Selected flag here; the template receives the whole
    // filter set as "Filters".
    drivers.push_back(views::Dict({{"ID", d.ID}, {"Name", ShortenDriverName(d.Name, "")}}));
  }
  views::List classes;
  for (const auto& c : choices->Classes) classes.push_back(std::string(c));
  views::List cups;
  for (auto c : choices->CupCategories) {
    cups.push_back(views::Dict({{"ID", static_cast<int64_t>(c)}, {"Name", std::string(Name(c))}}));
  }
  views::List session_types;
  for (auto t : kAvailableSessionTypes) {
    session_types.push_back(views::Dict({{"ID", static_cast<int64_t>(t)}, {"Name", std::string(Name(t))}}));
  }
  views::List saved_rows;
  for (const auto& s : *saved) {
    std::string id = s.ID.String();
    saved_rows.push_back(views::Dict({{"Name", s.Name},
                                      {"URL", "/leaderboard/" + id},
                                      {"CSVURL", "/leaderboard/download.csv?filter=" + id},
                                      {"DeleteURL", "/leaderboard/" + id + "/delete"}}));
  }

  // On page 2 with 50 rows, first is 100 and the page reads "101" to "150"; an empty result shows
  // 0 as its first row.
  int first = page * kLeaderboardPageSize;
  BaseTemplateVars vars;
  vars.WideContainer = true;
  // The order of this chain matters. ShowTabs tests saved_rows before SavedFilters moves it out,
  // and the filters are moved only in the last call, after the description, the times, the ID and
  // the table have read them.
  vars.Set("Title", title)
      .Set("Heading", heading)
      .Set("Preview", !on_saved_page && filters.IsPreset())
      .Set("ShowTabs", !saved_rows.empty() && !filters.IsPreset())
      .Set("Description", SafeDescription(filters.Description))
      .Set("DescriptionText", markdown::Sanitize(filters.Description))
      .Set("SavedID", filters.IsPreset() ? filters.ID.String() : "")
      .Set("Start", FieldTime(filters.StartTime))
      .Set("End", FieldTime(filters.EndTime))
      .Set("Tracks", std::move(tracks))
      .Set("Cars", std::move(cars))
      .Set("Drivers", std::move(drivers))
      .Set("Classes", std::move(classes))
      .Set("CupCategories", std::move(cups))
      .Set("AvailableSessionTypes", std::move(session_types))
      .Set("PresetGroups", PresetGroups(choices->Presets))
      .Set("Championships", ChampionshipChoices(choices->Presets))
      .Set("ServerChoices", ServerChoices())
      .Set("MultiServer", deps_.fleet->NumServers() > 1)
      .Set("SavedFilters", std::move(saved_rows))
      .Set("Table", LeaderboardTable(lb->Results, filters, deps_.content_name))
      .Set("First", lb->Results.empty() ? 0 : first + 1)
      .Set("Last", first + static_cast<int>(lb->Results.size()))
      .Set("Total", lb->Total)
      .Set("QueryDuration", lb->Duration.String())
      .Set("CurrentPage", page)
      .Set("NumPages", lb->NumPages)
      .Set("CSVDownloadURL", csv_url)
      .SetRecord("Filters", std::move(filters));
  deps_.base->MustLoadTemplate(w, r, "results/leaderboard.html", &vars);
}

void Handler::DeleteLeaderboard(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.Param("leaderboardFilterID");
  // The store reports an unknown ID as an error, so deleting the same set twice answers 500 the
  // second time, not 404.
  if (auto st = deps_.leaderboard_store->DeleteLeaderboardFilters(r.ctx, id); !st) {
    return pages::Fail(w, r, 500, st.error(), fmt::format("Could not delete leaderboard filter with ID: {}", id));
  }
  // 307, as the link has always answered; the link is a GET, so a GET follows.
  pages::RedirectWithFlash(w, r, "/leaderboards", "Leaderboard deleted successfully.", 307);
}

// Exports either a stored set or the filters of the query, always from the first row and up to the
// CSV limit, whatever page the user was looking at.
void Handler::LeaderboardCSV(httpd::ResponseWriter& w, httpd::Request& r) {
  LeaderboardFilters filters;
  // The presence of the key decides, not its value: "?filter=" looks up an empty ID and ends in a
  // 404 instead of exporting the unfiltered board.
  if (ParseQuery(r.raw_query).count("filter")) {
    auto saved = deps_.leaderboard_store->FindLeaderboardFiltersByID(pages::QueryValue(r, "filter"));
    if (!saved) return pages::NotFound(w, r);
    filters = std::move(*saved);
  } else {
    auto read = NewLeaderboardFilters(r);
    if (!read) return pages::Fail(w, r, 500, read.error(), "Could not parse leaderboard filters");
    filters = std::move(*read);
  }
  auto lb = deps_.db->Leaderboard(r.ctx, filters, kCSVLines, 0);
  if (!lb) return pages::Fail(w, r, 500, lb.error(), "Couldn't build leaderboard");
  // The headers are set only once the query has succeeded, so an error page is not sent as a CSV
  // attachment.
  w.Header().Set("Content-Type", "text/csv");
  w.Header().Set("Content-Disposition", "attachment;filename=\"Leaderboard.csv\"");
  w.Write(results::LeaderboardCSV(lb->Results, *deps_.content_name));
}

}  // namespace orvalo::results
