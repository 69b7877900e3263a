// The driver page and the overall statistics page.
#include <charconv>

#include "internal/results/handler.h"
#include "orvalo/pages/pages.h"
#include "orvalo/templates_funcs.h"

namespace orvalo::results {

using views::Map;
using views::Value;

namespace {

// The total comes first and the part second. The text has one decimal and no percent sign.
std::string Share(int64_t total, int64_t part) { return fmt::format("{:.1f}", Percentage(total, part)); }

// Flattens one recent session into display text. Track and server names are looked up from IDs, so
// they follow the current naming and server status, not the text of the stored session.
Map RecentSessionCard(const DriverRecentSession& s, const ContentNamer& namer, const ServerStatuses& statuses) {
  Map m;
  m["SessionType"] = std::string(Name(s.Type));
  m["TrackName"] = namer.TrackName(s.TrackID, s.TrackLayoutID);
  m["ServerName"] = statuses.GetServerName(s.ServerID);
  m["Disqualified"] = s.Disqualified;
  m["FullDate"] = FullTimeFormat(s.Date);
  m["Position"] = fmt::format("{}{}", s.Position, Ordinal(s.Position));
  m["Class"] = std::string(s.Class);
  m["CupCategory"] = s.CupCategory == CupCategory::kNone ? "" : std::string(Name(s.CupCategory));
  m["CupColour"] = std::string(Colour(s.CupCategory));
  m["Car"] = s.CarModel;
  m["RaceNumber"] = s.RaceNumber;
  m["Team"] = s.Team;
  // Server ID and URL key together identify the result page.
  m["ResultURL"] = fmt::format("/server/{}/result/{}", s.ServerID, s.URLKey());
  m["ChampionshipURL"] = s.HasLinkedChampionship() ? "/championship/" + s.ChampionshipID : "";
  return m;
}

}  // namespace

void Handler::Driver(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string text = r.Param("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be one integer. For "12a" the parse stops at the "a", so end is not the
  // end of the text and the request is refused. Empty text and numbers too large for 64 bits are
  // refused as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return pages::ServerError(w, r, fmt::format("Couldn't read driver ID: {}", text), pages::Body::Reason());
  }
  auto found = deps_.db->Driver(r.ctx, id);
  if (!found) return pages::Fail(w, r, 500, found.error(), fmt::format("Couldn't load driver ID: {}", id));

  // A reference into found, which has to live until the template has been loaded.
  const DriverStats& d = found->Driver;
  // Fetched once, so all cards take their server names from the same status.
  auto statuses = deps_.fleet->GetServerStatus();
  views::List sessions;
  for (const auto& s : found->RecentSessions) sessions.push_back(RecentSessionCard(s, *deps_.content_name, statuses));
  std::string name = ShortenDriverName(d.Name, "");
  BaseTemplateVars vars;
  // Wins and podiums are shares of races, while poles are a share of qualifying sessions. The
  // display values are prepared here, and the record itself is passed along as "Driver".
  vars.Set("Title", name + " Stats")
      .Set("Name", name)
      .Set("WinShare", Share(d.NumRaces, d.NumWins))
      .Set("PodiumShare", Share(d.NumRaces, d.NumPodiums))
      .Set("PoleShare", Share(d.NumQualifyings, d.NumPolePositions))
      .Set("TimeSpentDriving", FormatDuration(d.TimeSpentDriving, true))
      .Set("Consistency", fmt::format("{:.2f}%", d.Consistency))
      .Set("RecentSessions", std::move(sessions))
      .SetRecord("Driver", d);
  deps_.base->MustLoadTemplate(w, r, "results/driver.html", &vars);
}

// Loads the totals, replaces track IDs with display names and renders the page. A failed load ends
// the request with status 500.
void Handler::OverallStats(httpd::ResponseWriter& w, httpd::Request& r) {
  auto stats = deps_.db->OverallStats(r.ctx);
  if (!stats) return pages::Fail(w, r, 500, stats.error(), "Couldn't load overall results stats");
  views::List tracks;
  for (const auto& t : stats->MostPopularTracks) {
    tracks.push_back(
        views::Dict({{"Name", deps_.content_name->TrackName(t.Track, t.Layout)}, {"TimesUsed", t.TimesUsed}}));
  }
  BaseTemplateVars vars;
  // SetRecord has to stay last: it moves the statistics away, and the driving time must be read
  // from them before that.
  vars.Set("ResultsTab", "statistics")
      .Set("TimeSpentDriving", stats->HumanReadableTimeSpentDriving())
      .Set("MostPopularTracks", std::move(tracks))
      .SetRecord("Stats", std::move(*stats));
  deps_.base->MustLoadTemplate(w, r, "results/overall-stats.html", &vars);
}

}  // namespace orvalo::results
