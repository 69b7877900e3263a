// The page model of one result (views/pages/results/view.html reads only this).
#include "internal/results/handler.h"
#include "libs/core/strings.h"
#include "orvalo/templates_funcs.h"

namespace orvalo::results {

using VList = views::List;
using views::Map;
using views::Value;

namespace {

// Lap and sector times are formatted here with the flag set; race totals call FormatDuration with
// it off.
std::string Time3(Duration d) { return FormatDuration(d, true); }

// Builds one line of the classification table. TotalTime is set for races alone, so for other
// sessions the key is absent from the row.
Map PlaceRow(const SessionResult& s, const Place& p, bool race) {
  Map row;
  row["Position"] = p.Position;
  // Takes the whole field, not just the class group, and yields the place's position among its own
  // class.
  row["ClassPosition"] = PosInClass(s.Places, p);
  row["Names"] = ShortenDriverNamesInList(p.DriverNames());
  // PlaceCard builds the same text, which ties a row to its card. Change both together.
  row["Anchor"] = "place-" + p.ID.String();
  row["AI"] = p.HasAIDrivers();
  // No category becomes an empty string, so the page can test for it without knowing the enum.
  row["CupCategory"] = p.CupCategory == CupCategory::kNone ? "" : std::string(Name(p.CupCategory));
  row["CupColour"] = std::string(Colour(p.CupCategory));
  row["Disqualified"] = p.Disqualified;
  row["Team"] = p.Team;
  row["Car"] = p.CarModel;
  row["RaceNumber"] = p.RaceNumber;
  size_t laps = Items(p.Laps).size();
  row["NumLaps"] = static_cast<int64_t>(laps);
  // Three cases: no laps gives "None"; laps without a recorded total give the sum of the lap
  // times, marked as estimated; otherwise the recorded total is used. With a total of 0 and a lap
  // sum of 270 s, the row shows 270 s and carries the tooltip.
  if (race) {
    if (laps == 0) {
      row["TotalTime"] = "None";
    } else if (p.TotalRaceTime.Count() == 0) {
      row["TotalTime"] = FormatDuration(p.LapTimeSum(), false);
      // Set in this case alone, together with the tooltip. In the other cases both keys are
      // missing, not false or empty.
      row["TotalTimeEstimated"] = true;
      row["TotalTimeTooltip"] =
          std::string(p.HasAIDrivers() ? "AI do not finish the session when the last player crosses the line"
                                       : "Player had no complete session time") +
          ", this time is calculated from their total number of laps.";
    } else {
      row["TotalTime"] = FormatDuration(p.TotalRaceTime, false);
    }
  }
  row["BestLap"] = Time3(p.BestLapTime());
  row["AverageCleanLap"] = Time3(p.AverageCleanLapTime());
  row["Cuts"] = p.NumCuts();
  row["Ballast"] = p.Ballast;
  return row;
}

// Builds the detail card with the lap table of one place. The session's best sectors come from the
// caller, which works them out once for all cards.
Map PlaceCard(const SessionResult& s, const Place& p, const std::vector<Duration>& session_sectors) {
  Map card;
  int pos = PosInClass(s.Places, p);
  card["Anchor"] = "place-" + p.ID.String();
  card["Heading"] = fmt::format("{}{}", pos, Ordinal(pos));
  card["Class"] = p.Class;
  card["Car"] = p.CarModel;
  card["BestLap"] = Time3(p.BestLapTime());
  card["PotentialLap"] = Time3(p.PotentialLapTime());
  VList drivers;
  for (const auto& d : Items(p.Drivers)) {
    drivers.push_back(views::Dict({{"Name", d.Name}, {"URL", fmt::format("/driver/{}", d.DriverID)}}));
  }
  card["Drivers"] = std::move(drivers);
  card["MultipleDrivers"] = p.HasMultipleDrivers();
  // Best times are fetched before the loop because every lap is compared with them.
  Duration session_best = s.BestLapTime();
  Duration own_best = p.BestLapTime();
  std::vector<Duration> own_sectors = p.BestSectorTimes();
  VList laps;
  // Laps are numbered from 1 by their order in the list; no stored lap number is used.
  int n = 0;
  for (const auto& l : Items(p.Laps)) {
    Map lap;
    lap["Number"] = ++n;
    lap["Driver"] = l.DriverName;
    lap["Position"] = l.RacePositionOnLap;
    lap["Time"] = Time3(l.Time);
    lap["Invalid"] = !l.Valid;
    // The comparison is exact, so two valid laps that equal the best are both marked. An invalid
    // lap is not marked even if its time matches.
    lap["SessionBest"] = l.Valid && l.Time == session_best;
    lap["DriverBest"] = l.Valid && l.Time == own_best;
    lap["Pitted"] = l.HasPitted;
    lap["Cuts"] = l.NumCuts;
    VList sectors;
    // Index of the sector within the lap, which picks the matching entry in both lists of best
    // times.
    size_t i = 0;
    for (const auto& sec : Items(l.Sectors)) {
      // A sector counts as valid only if its lap does too, so a sector of an invalid lap gets no
      // best mark.
      bool valid = l.Valid && sec.Valid;
      // The size checks cover laps with more sectors than the best lists hold. With two best
      // sectors, a third one has i = 2, fails 2 < 2 and is shown unmarked, with no read past the
      // end.
      sectors.push_back(views::Dict({{"Time", Time3(sec.Time)},
                                     {"SessionBest", valid && i < session_sectors.size() && sec.Time == session_sectors[i]},
                                     {"DriverBest", valid && i < own_sectors.size() && sec.Time == own_sectors[i]}}));
      // Advances for invalid sectors too; otherwise later sectors would be compared with the wrong
      // entry.
      ++i;
    }
    lap["Sectors"] = std::move(sectors);
    laps.push_back(std::move(lap));
  }
  card["Laps"] = std::move(laps);
  card["NumSectors"] = static_cast<int64_t>(p.NumSectors());
  return card;
}

}  // namespace

// Collects everything the page shows into one map. With an empty viewer_guid no penalty is marked
// as the viewer's own, even if a driver's GUID is empty as well.
Map ResultPageModel(const SessionResult& s, const ContentNamer& namer, const std::string& server_name,
                    const std::string& viewer_guid) {
  Map m;
  std::string track = namer.TrackName(s.TrackID, s.TrackLayoutID);
  // Decides both the IsRace flag and whether the rows get a total time.
  bool race = s.Type == SessionType::kRace;
  m["Title"] = fmt::format("{} Results ({})", track, FullTimeFormat(s.Date));
  m["TrackName"] = track;
  m["SessionType"] = std::string(Name(s.Type));
  m["FullDate"] = FullTimeFormat(s.Date);
  m["ServerName"] = server_name;
  // An empty string stands for "no link" here and in OriginalURL.
  m["ChampionshipURL"] = s.HasLinkedChampionship() ? "/championship/" + s.ChampionshipID : "";
  std::string key = s.URLKey();
  m["JSONURL"] = fmt::format("/server/{}/result/download/{}.json", s.ServerID, key);
  // The original file name is escaped because it becomes part of a URL path.
  m["OriginalURL"] = s.OriginalFileName.empty() ? ""
                                                : fmt::format("/server/{}/results/download/{}", s.ServerID,
                                                              PathEscape(s.OriginalFileName));
  m["Wet"] = s.IsWetSession;
  m["IsRace"] = race;
  m["IsQualifying"] = s.Type == SessionType::kQualifying;
  // These flags look at the whole field, not at one class, so the tables of all classes agree on
  // which columns they have.
  m["MultiClass"] = IsMultiClass(s.Places);
  m["HasTeams"] = HasTeams(s.Places);
  m["HasRaceNumbers"] = HasRaceNumbers(s.Places);
  m["HasCupCategories"] = HasCupCategories(s.Places);
  m["HasCuts"] = HasCuts(s.Places);
  m["HasBallast"] = HasBallastInfo(s.Places);
  m["HasPenalties"] = HasPenalties(s.Places);
  m["HasPostRacePenalties"] = HasPostRacePenalties(s.Places);
  m["HasCollisions"] = s.HasCollisions();

  std::vector<Duration> session_sectors = s.BestSectorTimes();
  VList classes;
  // Rows and cards are filled in the same loop, so entry n of one list belongs to entry n of the
  // other.
  for (const auto& group : s.ByClass()) {
    VList rows, cards;
    for (const auto& p : group.Places) {
      rows.push_back(PlaceRow(s, p, race));
      cards.push_back(PlaceCard(s, p, session_sectors));
    }
    classes.push_back(views::Dict({{"Class", group.Class}, {"Places", std::move(rows)}, {"Cards", std::move(cards)}}));
  }
  m["Classes"] = std::move(classes);

  // Both lists follow the order of places and then drivers, not the order in which penalties were
  // given.
  VList penalties, post_race;
  for (const auto& p : Items(s.Places)) {
    for (const auto& d : Items(p.Drivers)) {
      for (const auto& pen : Items(d.Penalties)) {
        // The reference picks the list, and the number comes from that list's size before the
        // push, so each counts from 1. A penalty, a post-race penalty and another penalty are
        // numbered 1, 1 and 2.
        VList& into = pen.PostRace ? post_race : penalties;
        into.push_back(views::Dict({{"Number", static_cast<int64_t>(into.size() + 1)},
                                    {"Driver", d.Name},
                                    {"Penalty", pen.Penalty},
                                    {"Value", pen.PenaltyValue},
                                    {"Reason", pen.Reason},
                                    {"ViolationInLap", pen.ViolationInLap},
                                    {"ClearedInLap", pen.ClearedInLap},
                                    {"Own", !viewer_guid.empty() && d.GUID == viewer_guid}}));
      }
    }
  }
  m["Penalties"] = std::move(penalties);
  m["PostRacePenalties"] = std::move(post_race);

  VList collisions;
  for (const auto& c : Items(s.Collisions)) {
    // Either lookup can give null. A missing first driver is shown as "Unknown", a missing second
    // one as "None".
    const PlaceDriver* driver = s.GetDriverByID(c.ResultsPlaceID, c.ResultsPlaceDriverID);
    const PlaceDriver* other = s.GetDriverByID(c.ResultsOtherPlaceID, c.ResultsOtherPlaceDriverID);
    collisions.push_back(views::Dict({{"Number", static_cast<int64_t>(collisions.size() + 1)},
                                      {"Time", TimeFormat(c.Date)},
                                      {"Lap", c.Lap},
                                      {"Driver", driver ? driver->Name : "Unknown"},
                                      {"OtherDriver", other ? other->Name : "None"},
                                      {"Collider", c.Collider},
                                      {"Magnitude", fmt::format("{:.2f}", c.Magnitude)},
                                      {"CausedDamage", c.CausedDamage ? "Yes" : "No"}}));
  }
  m["Collisions"] = std::move(collisions);
  // Computed over all collisions, so the page can tell whether any of this optional data is there
  // before it shows it.
  m["HaveLapData"] = HaveLapData(s.Collisions);
  m["HaveOtherDriverData"] = HaveOtherDriverData(s.Collisions);
  m["HaveColliderData"] = HaveColliderData(s.Collisions);
  m["HaveDamageData"] = HaveDamageData(s.Collisions);
  m["MagnitudeMetric"] = s.CollisionMagnitudeMetric;
  return m;
}

}  // namespace orvalo::results
