// Driver and overall statistics.
#include "pkg/results/statistics.h"

#include <cmath>

#include "pkg/results/database.h"
#include "pkg/results/scan.h"
#include "pkg/results/statistics_queries.h"

namespace orvalo::results {

// Each part is truncated and its remainder scaled to the next unit. The year here is 4,000 s
// longer than 365 days of 86,400 s, so the smaller units come out slightly short: 3,600 s becomes
// 0.99987 of an hour, which reads as 0 hours, 59 minutes.
std::string OverallStats::HumanReadableTimeSpentDriving() const {
  // Each step keeps the fraction of the one before, in doubles.
  double x = static_cast<double>(TimeSpentDriving) / 31540000.0;
  auto years = static_cast<int64_t>(x);
  x = (x - static_cast<double>(years)) * 365;
  auto days = static_cast<int64_t>(x);
  x = (x - static_cast<double>(days)) * 24;
  auto hours = static_cast<int64_t>(x);
  auto minutes = static_cast<int64_t>(60 * (x - static_cast<double>(hours)));
  return fmt::format("{} years, {} days, {} hours, {} minutes", years, days, hours, minutes);
}

// Runs one statement on a reader connection and hands its rows to read through EachRow. An empty
// bind leaves the statement without parameters, as OverallStats needs. The statement is declared
// after the reader, so it is destroyed before the connection is let go.
Status Database::Query(const Context& ctx, const char* sql, const std::function<void(sqlite::Statement&)>& bind,
                       const std::function<Status(const sqlite::Statement&)>& read) {
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  auto st = (*reader)->Prepare(ctx, sql);
  if (!st) return Unexpected(st.error());
  if (bind) bind(*st);
  return EachRow(*st, [&]() { return read(*st); });
}

Expected<DriverWithSessions> Database::Driver(const Context& ctx, int64_t driver_id) {
  DriverWithSessions out;
  // Two flags, because a driver can be missing in two ways: no row for the id, or a row whose name
  // is NULL because no place-driver row is left for the GUID. They give different errors.
  bool found = false, named = false;
  ORVALO_TRY(Query(
      ctx, queries::kDriverStats, [&](sqlite::Statement& st) { st.Bind(1, driver_id); },
      [&](const sqlite::Statement& st) -> Status {
        found = true;
        named = st.Type(1) != sqlite::ValueType::kNull;
        DriverStats& d = out.Driver;
        d.GUID = ScanText(st, 0);
        d.Name = ScanText(st, 1);
        // Columns are read by position, in the order of kDriverStats, which differs from that of
        // the struct: pole positions are column 6 and practices column 7. A change to the query's
        // columns needs the same change here.
        d.NumRaces = st.Int(2);
        d.NumWins = st.Int(3);
        d.NumPodiums = st.Int(4);
        d.NumQualifyings = st.Int(5);
        d.NumPolePositions = st.Int(6);
        d.NumPractices = st.Int(7);
        d.TimeSpentDriving = Duration(st.Int(8));
        d.NumDQs = st.Int(9);
        d.NumCuts = st.Int(10);
        d.NumInvalid = st.Int(11);
        d.NumLaps = st.Int(12);
        d.NumCrashes = st.Int(13);
        d.Consistency = st.Float(14);
        return Ok();
      }));
  if (!found) return Unexpected(sqlite::ErrNoRows);
  if (!named) return Unexpected(ErrDriverNotFound);
  auto recent = RecentSessions(ctx, out.Driver.GUID);
  if (!recent) return Unexpected(recent.error());
  out.RecentSessions = std::move(*recent);
  return out;
}

// Collects the rows in the order the SQL gives them. The first row that read refuses fails the
// whole call, so a caller gets a full list or an error, not a part.
template <typename T, typename V>
Expected<std::vector<T>> Database::QueryAll(const Context& ctx, const char* sql, const V& value,
                                            Expected<T> (*read)(const sqlite::Statement&)) {
  std::vector<T> out;
  ORVALO_TRY(Query(
      ctx, sql, [&](sqlite::Statement& st) { st.Bind(1, value); },
      [&](const sqlite::Statement& st) -> Status {
        auto v = read(st);
        if (!v) return Unexpected(v.error());
        out.push_back(std::move(*v));
        return Ok();
      }));
  return out;
}

namespace {

Expected<DriverRecentSession> ReadRecentSession(const sqlite::Statement& st) {
  auto f = ScanFile(st);
  if (!f) return Unexpected(f.error());
  DriverRecentSession s;
  // Fills the File part from the session's columns, 0 to 7; the place's own columns follow from 8.
  static_cast<File&>(s) = std::move(*f);
  s.Position = st.Int(8);
  s.CarModel = ScanText(st, 9);
  s.Class = ScanText(st, 10);
  s.Team = ScanText(st, 11);
  s.RaceNumber = st.Int(12);
  auto dq = ScanBool(st, 13);
  if (!dq) return Unexpected(dq.error());
  s.Disqualified = *dq;
  // The number is the enum's own value, as CreatePlace stores it.
  s.CupCategory = static_cast<results::CupCategory>(st.Int(14));
  return s;
}

Expected<MostActiveDriver> ReadActiveDriver(const sqlite::Statement& st) {
  return MostActiveDriver{st.Int(0), ScanText(st, 1), st.Int(2)};
}

Expected<MostPopularCar> ReadPopularCar(const sqlite::Statement& st) { return MostPopularCar{ScanText(st, 0), st.Int(1)}; }

Expected<MostPopularTrack> ReadPopularTrack(const sqlite::Statement& st) {
  MostPopularTrack t;
  t.Track = ScanText(st, 0);
  t.Layout = ScanText(st, 1);
  t.TimesUsed = st.Int(2);
  return t;
}

}  // namespace

// A GUID without sessions gives an empty list, not an error.
Expected<std::vector<DriverRecentSession>> Database::RecentSessions(const Context& ctx, const std::string& guid) {
  return QueryAll(ctx, queries::kDriverRecentSessions, guid, &ReadRecentSession);
}

// limit goes to SQLite's LIMIT as it is: 0 gives an empty list and a negative number lifts the
// limit.
Expected<std::vector<MostActiveDriver>> Database::MostActiveDrivers(const Context& ctx, int limit) {
  return QueryAll(ctx, queries::kMostActiveDrivers, limit, &ReadActiveDriver);
}

Expected<std::vector<MostPopularCar>> Database::MostPopularCars(const Context& ctx, int limit) {
  return QueryAll(ctx, queries::kMostPopularCars, limit, &ReadPopularCar);
}

Expected<std::vector<MostPopularTrack>> Database::MostPopularTracks(const Context& ctx, int limit) {
  return QueryAll(ctx, queries::kMostPopularTracks, limit, &ReadPopularTrack);
}

Expected<results::OverallStats> Database::OverallStats(const Context& ctx) {
  // Qualified because inside the class the plain name means this method, not the struct.
  results::OverallStats out;
  ORVALO_TRY(Query(ctx, queries::kOverallTotals, nullptr, [&](const sqlite::Statement& st) -> Status {
    out.NumPracticeSessions = st.Int(0);
    out.NumQualifyingSessions = st.Int(1);
    out.NumRaceSessions = st.Int(2);
    out.NumDrivers = st.Int(3);
    out.NumLaps = st.Int(4);
    out.NumCuts = st.Int(5);
    out.NumDQs = st.Int(6);
    out.NumCollisions = st.Int(7);
    out.TimeSpentDriving = st.Int(8);
    return Ok();
  }));
  // The lists are separate queries after the totals, and a failure in one of them drops the totals
  // as well.
  auto drivers = MostActiveDrivers(ctx, 10);
  if (!drivers) return Unexpected(drivers.error());
  out.MostActiveDrivers = std::move(*drivers);
  auto cars = MostPopularCars(ctx, 5);
  if (!cars) return Unexpected(cars.error());
  out.MostPopularCars = std::move(*cars);
  auto tracks = MostPopularTracks(ctx, 5);
  if (!tracks) return Unexpected(tracks.error());
  out.MostPopularTracks = std::move(*tracks);
  return out;
}

ORVALO_RECORD_DEFINE(DriverStats);
ORVALO_RECORD_DEFINE(DriverRecentSession);
ORVALO_RECORD_DEFINE(MostActiveDriver);
ORVALO_RECORD_DEFINE(MostPopularCar);
ORVALO_RECORD_DEFINE(MostPopularTrack);
ORVALO_RECORD_DEFINE(OverallStats);

}  // namespace orvalo::results
