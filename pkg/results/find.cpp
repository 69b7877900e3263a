// Reading, searching, listing and deleting stored results.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "libs/core/time_text.h"
#include "pkg/logging/logging.h"
#include "pkg/results/database.h"
#include "pkg/results/queries.h"
#include "pkg/results/scan.h"

namespace orvalo::results {

namespace {

// Evaluates expr once and, if it failed, returns its error from the enclosing function, so it fits
// only in functions whose return type can hold an Unexpected. The target is assigned on success
// alone, and the do/while makes the whole a single statement.
#define ORVALO_SCAN(target, expr)                              \
  do {                                                         \
    auto _orvalo_v = (expr);                                   \
    if (!_orvalo_v) return Unexpected(_orvalo_v.error());      \
    target = std::move(*_orvalo_v);                            \
  } while (0)

// Columns are read by position, so this order must match the select list of kLoadLaps; a column
// added in the middle there shifts each later index here. DriverGUID, DriverName and Sectors are
// not in the row: Load fills them in afterwards.
Expected<Lap> ReadLap(const sqlite::Statement& st) {
  Lap l;
  l.IDx = st.Int(0);
  l.SessionResultID = st.Int(1);
  l.ResultsPlaceDriverID = st.Int(2);
  l.Time = Duration(st.Int(3));
  ORVALO_SCAN(l.Valid, ScanBool(st, 4));
  l.NumCuts = st.Int(5);
  l.RacePositionOnLap = st.Int(6);
  ORVALO_SCAN(l.HasPitted, ScanBool(st, 7));
  return l;
}

// LapID is what Load uses to hang the sector on its lap, since sectors are queried for the whole
// session at once.
Expected<Sector> ReadSector(const sqlite::Statement& st) {
  Sector s;
  s.IDx = st.Int(0);
  s.LapID = st.Int(1);
  s.Time = Duration(st.Int(2));
  ORVALO_SCAN(s.Valid, ScanBool(st, 3));
  s.NumCuts = st.Int(4);
  return s;
}

Expected<Place> ReadPlace(const sqlite::Statement& st) {
  Place p;
  p.IDx = st.Int(0);
  p.SessionResultID = st.Int(1);
  auto id = Uuid::Parse(st.Text(2));
  // One unparsable uuid fails the whole load rather than skipping the place, and the message names
  // the row to look at.
  if (!id) return Unexpected(Error::Format("results: place {} has the malformed uuid \"{}\"", p.IDx, st.Text(2)));
  p.ID = *id;
  p.Team = ScanText(st, 3);
  p.CarModelID = ScanText(st, 4);
  p.CarModel = ScanText(st, 5);
  p.Class = ScanText(st, 6);
  p.CupCategory = static_cast<CupCategory>(st.Int(7));
  p.RaceNumber = st.Int(8);
  p.Position = st.Int(9);
  p.TotalRaceTime = Duration(st.Int(10));
  p.TimePenalty = Duration(st.Int(11));
  ORVALO_SCAN(p.Disqualified, ScanBool(st, 12));
  p.Ballast = st.Int(13);
  return p;
}

// IDx is the id that laps refer to in ResultsPlaceDriverID, and Load joins the two on it. DriverID
// is a separate column and plays no part in that join.
Expected<PlaceDriver> ReadPlaceDriver(const sqlite::Statement& st) {
  PlaceDriver d;
  d.IDx = st.Int(0);
  d.SessionResultID = st.Int(1);
  d.ResultsPlaceID = st.Int(2);
  d.GUID = ScanText(st, 3);
  d.Name = ScanText(st, 4);
  ORVALO_SCAN(d.IsPlayer, ScanBool(st, 5));
  d.DriverID = st.Int(6);
  return d;
}

Expected<Penalty> ReadPenalty(const sqlite::Statement& st) {
  Penalty p;
  p.IDx = st.Int(0);
  p.SessionResultID = st.Int(1);
  p.ResultsPlaceID = st.Int(2);
  p.PlaceDriverID = st.Int(3);
  p.Penalty = ScanText(st, 4);
  p.PenaltyValue = st.Int(5);
  p.Reason = ScanText(st, 6);
  p.ViolationInLap = st.Int(7);
  p.ClearedInLap = st.Int(8);
  ORVALO_SCAN(p.PostRace, ScanBoolean(st, 9));
  return p;
}

// The three vectors take three consecutive columns each, 11 to 19, so the query has to keep them
// together and in x, y, z order of the initializers.
Expected<Collision> ReadCollision(const sqlite::Statement& st) {
  Collision c;
  c.IDx = st.Int(0);
  c.SessionResultID = st.Int(1);
  c.ResultsPlaceID = st.Int(2);
  c.ResultsPlaceDriverID = st.Int(3);
  c.ResultsOtherPlaceID = st.Int(4);
  c.ResultsOtherPlaceDriverID = st.Int(5);
  ORVALO_SCAN(c.Date, ScanTime(st, 6));
  c.Lap = st.Int(7);
  c.Magnitude = st.Float(8);
  ORVALO_SCAN(c.CausedDamage, ScanBoolean(st, 9));
  c.Collider = ScanText(st, 10);
  c.World = {st.Float(11), st.Float(12), st.Float(13)};
  c.Relative = {st.Float(14), st.Float(15), st.Float(16)};
  c.Normal = {st.Float(17), st.Float(18), st.Float(19)};
  return c;
}

// A reader looks at the row the statement currently stands on and keeps no state, so it has to run
// before the next step.
template <typename T>
using Reader = Expected<T> (*)(const sqlite::Statement&);

// Runs a query of the rows of one owner (a session, a place, a session's
// driver) and hands each row, read, to use.
template <typename T, typename Use, typename... Owner>
Status RowsOf(sqlite::Tx& tx, const Context& ctx, const char* sql, Reader<T> read, Use&& use, Owner... owner) {
  auto st = tx.Prepare(ctx, sql);
  if (!st) return Unexpected(st.error());
  // The owners bind in argument order, so callers pass them in the order of the query's
  // parameters.
  st->BindAll(owner...);
  return EachRow(*st, [&]() -> Status {
    // A row that can't be read ends the loop with its error; rows already handed to use stay with
    // the caller, which is expected to drop its partial result.
    auto v = read(*st);
    if (!v) return Unexpected(v.error());
    use(std::move(*v));
    return Ok();
  });
}

}  // namespace

Expected<SessionResult> Database::FindSessionResultByDateAndSessionType(sqlite::Tx* tx, const Context& ctx,
                                                                        int server_id, const Time& date,
                                                                        SessionType type) {
  // With a caller's transaction the load sees that transaction's own uncommitted writes, and
  // ending it stays the caller's job.
  if (tx) return Load(*tx, ctx, server_id, date, type);
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  // One read transaction, so that every query sees the same committed state.
  auto own = sqlite::Tx::Begin(ctx, std::move(*reader), sqlite::TxMode::kDeferred);
  if (!own) return Unexpected(own.error());
  auto r = Load(*own, ctx, server_id, date, type);
  if (!r) {
    (void)own->Rollback();
    // The load's error is the one worth returning, so the outcome of the rollback is ignored.
    return r;
  }
  // A failed commit turns a complete load into an error.
  ORVALO_TRY(own->Commit());
  return r;
}

// Builds the result from one query each for session, laps, sectors, places and collisions, plus
// one for the drivers of each place and one for the penalties of each driver. The order matters:
// sectors join their laps before the laps are moved into the places. Lists without rows stay unset
// instead of becoming empty vectors.
Expected<SessionResult> Database::Load(sqlite::Tx& tx, const Context& ctx, int server_id, const Time& date,
                                       SessionType type) {
  SessionResult r;
  {
    auto st = tx.Prepare(ctx, queries::kLoadSession);
    if (!st) return Unexpected(st.error());
    // The date is matched as text in the zone it carries, so the same instant expressed in another
    // zone does not find the row.
    auto row = st->BindAll(server_id, DateTimeText(date), static_cast<int64_t>(type)).Step();
    if (!row) return Unexpected(row.error());
    // No matching session is an error, ErrNoRows, and not an empty result; the delete below relies
    // on that to stop early.
    if (!*row) return Unexpected(sqlite::ErrNoRows);
    r.IDx = st->Int(0);
    ORVALO_SCAN(r.CreatedAtUTC, ScanTime(*st, 1));
    r.Type = static_cast<SessionType>(st->Int(2));
    ORVALO_SCAN(r.Date, ScanTime(*st, 3));
    r.ServerID = static_cast<int>(st->Int(4));
    r.TrackID = ScanText(*st, 5);
    r.TrackLayoutID = ScanText(*st, 6);
    r.PresetID = ScanText(*st, 7);
    r.ChampionshipID = ScanText(*st, 8);
    r.DriverNames = ScanText(*st, 9);
    r.CarModelIDs = ScanText(*st, 10);
    r.OriginalFileName = ScanText(*st, 11);
    ORVALO_SCAN(r.IsWetSession, ScanBoolean(*st, 12));
    r.CollisionMagnitudeMetric = ScanText(*st, 13);
  }

  // Laps are fetched for the whole session and shared out later through two indexes: lap id to
  // position for the sectors, and driver row id to positions for the places. Positions stay valid
  // because the vector no longer grows once it is indexed.
  List<Lap> laps;
  ORVALO_TRY(RowsOf<Lap>(
      tx, ctx, queries::kLoadLaps, &ReadLap, [&](Lap l) { Fill(laps).push_back(std::move(l)); }, r.IDx));
  std::unordered_map<int64_t, size_t> lap_at;
  std::unordered_map<int64_t, std::vector<size_t>> laps_of_driver;
  for (size_t i = 0; i < Items(laps).size(); i++) {
    lap_at[(*laps)[i].IDx] = i;
    laps_of_driver[(*laps)[i].ResultsPlaceDriverID].push_back(i);
  }
  ORVALO_TRY(RowsOf<Sector>(
      tx, ctx, queries::kLoadSectors, &ReadSector,
      [&](Sector s) {
        // A sector whose lap was not loaded is dropped. A hit also proves that laps is set, so
        // dereferencing it is fine.
        if (auto it = lap_at.find(s.LapID); it != lap_at.end()) {
          Fill((*laps)[it->second].Sectors).push_back(std::move(s));
        }
      },
      r.IDx));
  ORVALO_TRY(RowsOf<Place>(
      tx, ctx, queries::kLoadPlaces, &ReadPlace, [&](Place p) { Fill(r.Places).push_back(std::move(p)); }, r.IDx));
  if (r.Places) {
    for (Place& p : *r.Places) {
      ORVALO_TRY(RowsOf<PlaceDriver>(
          tx, ctx, queries::kLoadPlaceDrivers, &ReadPlaceDriver,
          [&](PlaceDriver d) { Fill(p.Drivers).push_back(std::move(d)); }, p.IDx));
      // Laps and penalties are reached through drivers only, so a place without drivers gets
      // neither.
      if (!p.Drivers) continue;
      for (PlaceDriver& d : *p.Drivers) {
        // Laps whose driver row is not among the loaded drivers are never picked up here and so
        // are missing from the result.
        if (auto it = laps_of_driver.find(d.IDx); it != laps_of_driver.end()) {
          for (size_t i : it->second) {
            Lap& l = (*laps)[i];  // each lap has one driver: moved, not copied
            l.DriverGUID = d.GUID;
            l.DriverName = d.Name;
            Fill(p.Laps).push_back(std::move(l));
          }
        }
        ORVALO_TRY(RowsOf<Penalty>(
            tx, ctx, queries::kLoadPenalties, &ReadPenalty,
            [&](Penalty pen) { Fill(d.Penalties).push_back(std::move(pen)); }, r.IDx, d.IDx));
      }
      if (p.Laps) {
        // Laps were appended driver by driver, so ids 1, 3 of one driver and 2, 4 of another stand
        // as 1, 3, 2, 4; sorting by id brings back 1, 2, 3, 4.
        std::stable_sort(p.Laps->begin(), p.Laps->end(), [](const Lap& a, const Lap& b) { return a.IDx < b.IDx; });
      }
    }
  }
  ORVALO_TRY(RowsOf<Collision>(
      tx, ctx, queries::kLoadCollisions, &ReadCollision,
      [&](Collision c) { Fill(r.Collisions).push_back(std::move(c)); }, r.IDx));
  return r;
}

Expected<SearchResult<File>> Database::SearchForSessionResults(const Context& ctx, int page_size, int offset,
                                                               std::string_view query, int server_id,
                                                               const Time& start, const Time& end) {
  auto began = std::chrono::steady_clock::now();
  // An unset end reaches a day past now. Both bounds are bound as dates without a time of day, so
  // the hours of start and end have no effect.
  Time until = end.IsZero() ? Time::Now().Add(Duration::Hours(24)) : end;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = query.find_first_not_of(kSpace);
  // Trims both ends: for "  anast*  " the first kept index is 2 and the last 7, giving a length of
  // 7 - 2 + 1 = 6. A query of blanks alone becomes empty and adds no text filter.
  query = b == std::string_view::npos ? std::string_view() : query.substr(b, query.find_last_not_of(kSpace) - b + 1);

  // Only fixed parts are chosen here; the query text itself is bound.
  std::string sql = queries::kSearchHead;
  if (server_id != -1) sql += queries::kSearchServer;
  if (!query.empty()) sql += queries::kSearchText;
  sql += queries::kSearchTail;

  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  auto st = (*reader)->Prepare(ctx, sql);
  if (!st) return Unexpected(st.error());
  // Parameter numbers are fixed whichever pieces were added: page size stays 5 and offset 6.
  // Numbers 3 and 4 are bound under the same conditions that added their pieces above.
  st->Bind(1, DateText(start)).Bind(2, DateText(until)).Bind(5, page_size).Bind(6, offset);
  if (server_id != -1) st->Bind(3, server_id);
  if (!query.empty()) st->Bind(4, query);

  SearchResult<File> out;
  out.PageSize = page_size;
  out.Offset = offset;
  ORVALO_TRY(EachRow(*st, [&]() -> Status {
    auto f = ScanFile(*st);
    if (!f) return Unexpected(f.error());
    f->DriverNames = ScanText(*st, 8);
    f->CarModelIDs = ScanText(*st, 9);
    // The total comes with the rows and is taken from the first. A page past the end has no rows,
    // so it reports a total of 0 and no pages.
    if (out.Results.empty()) out.Total = static_cast<int>(st->Int(10));
    out.Results.push_back(std::move(*f));
    return Ok();
  }));
  // Rounds up, so 60 results at 25 a page make 3 pages. The check keeps a page size of 0 from
  // dividing by zero.
  out.NumPages = page_size > 0 ? static_cast<int>(std::ceil(static_cast<double>(out.Total) / page_size)) : 0;
  out.Duration = Duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
  return out;
}

// Shared by the listings below. The bind callback runs once, before the first row, and may be
// empty for a query without parameters. One unreadable row fails the whole list.
Expected<std::vector<File>> Database::ListFiles(const Context& ctx, std::string_view sql,
                                                const std::function<void(sqlite::Statement&)>& bind) {
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  auto st = (*reader)->Prepare(ctx, sql);
  if (!st) return Unexpected(st.error());
  if (bind) bind(*st);
  std::vector<File> out;
  ORVALO_TRY(EachRow(*st, [&]() -> Status {
    auto f = ScanFile(*st);
    if (!f) return Unexpected(f.error());
    out.push_back(std::move(*f));
    return Ok();
  }));
  return out;
}

Expected<std::vector<File>> Database::FindResultsInDateRange(const Context& ctx, int server_id, const Time& start,
                                                             const Time& end) {
  // The bounds keep the clock of the zone they carry, as the session date is compared that way,
  // unlike the creation range below.
  return ListFiles(ctx, queries::kInDateRange,
                   [&](sqlite::Statement& st) { st.BindAll(DateTimeText(start), DateTimeText(end), server_id); });
}

Expected<std::vector<File>> Database::FindResultsCreatedInDateRange(const Context& ctx, int server_id,
                                                                    const Time& start, const Time& end) {
  return ListFiles(ctx, queries::kCreatedInDateRange, [&](sqlite::Statement& st) {
    // Creation times are stored in UTC, so the bounds are converted first: 10:00 at UTC+2 is bound
    // as 08:00.
    st.BindAll(DateTimeText(start.UTC()), DateTimeText(end.UTC()), server_id);
  });
}

Expected<std::vector<File>> Database::ListAllResults(const Context& ctx) {
  return ListFiles(ctx, queries::kListAll, nullptr);
}

// Looks the session up first, so a missing one returns ErrNoRows before any write or audit entry.
// The deletes and the recount of best laps share one transaction and succeed or fail together.
Status Database::DeleteSessionResultByDateAndSessionType(const Context& ctx, const Time& date, SessionType type,
                                                         int server_id) {
  auto r = FindSessionResultByDateAndSessionType(nullptr, ctx, server_id, date, type);
  if (!r) return Unexpected(r.error());
  ORVALO_TRY(DoTx(ctx, [&](sqlite::Tx& tx) -> Status {
    // Has to come before the deletes, while the session's rows are still there to tell which
    // groups it touched.
    auto groups = BestLapGroupsOf(tx, ctx, r->IDx);
    if (!groups) return Unexpected(groups.error());
    int64_t laps = 0;
    for (const char* sql : queries::kDeleteSession) {
      auto st = tx.Prepare(ctx, sql);
      if (!st) return Unexpected(st.error());
      ORVALO_TRY(st->Bind(1, r->IDx).Run());
      // Compares pointers, not text, to spot the second statement. Changes() speaks of the latest
      // statement only, so it is read before the next one runs; reordering kDeleteSession means
      // changing this index.
      if (sql == queries::kDeleteSession[1]) laps = tx.Conn().Changes();
    }
    return RecountBestLaps(tx, ctx, *groups, laps);
  }));
  // Runs after the commit, so a failing audit hook can't undo the delete: the failure is logged
  // and the call still succeeds. The hook is optional.
  if (audit_) {
    auto entry = audit::NewLogEntryWithAction(ctx, "Delete session results", r->URLKey());
    if (auto st = audit_(ctx, entry); !st) {
      logging::WithError(st.error()).Errorf("Failed to add audit entry: Delete session results");
    }
  }
  return Ok();
}

}  // namespace orvalo::results

#undef ORVALO_SCAN
