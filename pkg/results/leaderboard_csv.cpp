/*
 * Turns the lines of a leaderboard into CSV text, one row per line after a header whose sector
 * columns depend on the board's widest line. Cells view their strings instead of owning them, so
 * the texts made for a row are kept in locals until the row is appended. A last pass over the
 * finished text changes its line ends.
 */
#include "pkg/results/leaderboard_csv.h"

#include "libs/core/time_text.h"
#include "libs/csv/csv.h"

namespace orvalo::results {

namespace {

// For example, 83456999999 ns gives 83456, and a delta of -1.5 ms gives -1.
int64_t Ms(Duration d) { return d.Count() / 1000000; }  // toward zero

}  // namespace

std::string LeaderboardCSV(const Leaderboard& lb, const ContentNamer& namer) {
  std::string out;
  std::vector<csv::Cell> header = {"Position",      "Name",      "GUID",         "Cup Category", "Session Type",
                                   "Track ID",      "Track Layout ID", "Track Name", "Car Model ID", "Car Model",
                                   "Class",         "Lap Time (ms)",   "Delta To Best (ms)"};
  std::vector<std::string> sector_names;
  for (size_t i = 1; i <= lb.NumSectors(); i++) sector_names.push_back(fmt::format("Sector {} (ms)", i));
  // Runs after sector_names is complete, because growing that vector could move the strings the
  // cells view.
  for (const auto& s : sector_names) header.emplace_back(s);
  for (const char* h : {"Ballast (kg)", "Num Laps", "Result Date", "Server ID", "Result URL"}) header.emplace_back(h);
  csv::AppendRow(out, header);

  int64_t position = 0;
  for (const LeaderboardLine& l : lb) {
    // The texts must outlive the row: cells only view them.
    std::string track = namer.TrackName(l.TrackID, l.TrackLayoutID);
    std::string date = GeneralTimeText(l.ResultDate);
    std::string url = fmt::format("/server/{}/result/{}", l.ServerID, l.URLKey());
    // Positions count from 1 within the lines given, whatever page they came from.
    std::vector<csv::Cell> row = {++position,
                                  l.Name,
                                  l.GUID,
                                  Name(l.CupCategory),
                                  Name(l.SessionType),
                                  l.TrackID,
                                  l.TrackLayoutID,
                                  track,
                                  l.CarModelID,
                                  l.CarModel,
                                  l.Class,
                                  Ms(l.LapTime),
                                  Ms(l.DeltaToBest())};
    for (const Sector& s : Items(l.Sectors)) row.emplace_back(Ms(s.Time));  // a line fills only its own sectors
    row.emplace_back(l.Ballast);
    row.emplace_back(l.NumLaps);
    row.emplace_back(date);
    row.emplace_back(int64_t{l.ServerID});
    row.emplace_back(url);
    csv::AppendRow(out, row);
  }
  // The writer ends lines (also those inside quoted fields, whose carriage
  // returns it drops) with CRLF; this export uses line feeds.
  std::string lf;
  lf.reserve(out.size());
  for (size_t i = 0; i < out.size(); i++) {
    // Only a carriage return right before a line feed is dropped, so "a\r\nb" becomes "a\nb". The
    // bounds test covers one at the very end.
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    lf.push_back(out[i]);
  }
  return lf;
}

}  // namespace orvalo::results
