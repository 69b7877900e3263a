// Storing one session result with its whole tree.
#include <algorithm>
#include <deque>

#include "libs/core/time_text.h"
#include "pkg/results/database.h"
#include "pkg/results/queries.h"

namespace orvalo::results {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Each text once, in the order first seen.
std::vector<std::string> Distinct(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// The statements of one stored tree, each taken from the connection's cache
// once and run again for every row: a session has a thousand rows or more.
class Rows {
 public:
  // Holds both by reference, so they must outlive the object. In Store it is a local, so its
  // statements are gone before CreateSessionResult commits.
  Rows(sqlite::Tx& tx, const Context& ctx) : tx_(tx), ctx_(ctx) {}

  // Inserts one row and gives its row id.
  template <typename... A>
  Expected<int64_t> Insert(const char* sql, const A&... values) {
    auto st = Ready(sql);
    if (!st) return Unexpected(st.error());
    ORVALO_TRY((*st)->BindAll(values...).Run());
    // The id belongs to the connection's latest insert, so it is read before another statement
    // runs.
    return tx_.Conn().LastInsertRowID();
  }
  // The statement of sql, reset and unbound.
  Expected<sqlite::Statement*> Ready(const char* sql) {
    for (auto& [text, st] : stmts_) {
      if (text != sql) continue;
      st.Reset();
      return &st;
    }
    auto st = tx_.Prepare(ctx_, sql);
    if (!st) return Unexpected(st.error());
    // A deque does not move its elements when one is added at the end, so pointers handed out
    // earlier stay valid.
    return &stmts_.emplace_back(sql, std::move(*st)).second;
  }

 private:
  sqlite::Tx& tx_;
  const Context& ctx_;
  // Keyed by the text's address: every caller passes one of the fixed texts.
  std::deque<std::pair<const char*, sqlite::Statement>> stmts_;
};

// The GUID's row in the drivers table, made when it has none; the lookup sees
// rows inserted earlier in the same transaction.
Status EnsureDriver(Rows& rows, const std::string& guid) {
  auto find = rows.Ready(queries::kFindDriver);
  if (!find) return Unexpected(find.error());
  auto row = (*find)->Bind(1, guid).Step();
  if (!row) return Unexpected(row.error());
  if (*row) return Ok();
  auto id = rows.Insert(queries::kInsertDriver, guid);
  if (!id) return Unexpected(id.error());
  return Ok();
}

// Takes the ids of the rows it hangs from, so session, place and driver must be stored first. The
// new id goes back into p.
Status CreatePenalty(Rows& rows, int64_t session, int64_t place, int64_t driver, Penalty& p) {
  auto id = rows.Insert(queries::kInsertPenalty, session, place, driver, p.Penalty, p.PenaltyValue, p.Reason,
                        p.ViolationInLap, p.ClearedInLap, p.PostRace);
  if (!id) return Unexpected(id.error());
  p.IDx = *id;
  return Ok();
}

// Inserts the driver's own row before its penalties, which refer to its id. The drivers table is
// looked up by GUID, so a driver met before adds no second row there.
Status CreatePlaceDriver(Rows& rows, int64_t session, int64_t place, PlaceDriver& d) {
  auto id = rows.Insert(queries::kInsertPlaceDriver, session, place, d.GUID, d.Name, d.IsPlayer);
  if (!id) return Unexpected(id.error());
  d.IDx = *id;
  if (d.Penalties) {
    for (Penalty& p : *d.Penalties) ORVALO_TRY(CreatePenalty(rows, session, place, d.IDx, p));
  }
  return EnsureDriver(rows, d.GUID);
}

Status CreateSector(Rows& rows, int64_t lap, Sector& s) {
  auto id = rows.Insert(queries::kInsertSector, lap, s.Time.Count(), s.Valid, s.NumCuts);
  if (!id) return Unexpected(id.error());
  s.IDx = *id;
  return Ok();
}

// driver is the id of a place-driver row, not of the drivers table. The lap's row comes before its
// sectors, which store its id.
Status CreateLap(Rows& rows, int64_t session, int64_t driver, Lap& l) {
  auto id = rows.Insert(queries::kInsertLap, session, driver, l.Time.Count(), l.Valid, l.NumCuts,
                        l.RacePositionOnLap, l.HasPitted);
  if (!id) return Unexpected(id.error());
  l.IDx = *id;
  if (l.Sectors) {
    for (Sector& s : *l.Sectors) ORVALO_TRY(CreateSector(rows, l.IDx, s));
  }
  return Ok();
}

// Stores the place and gives the laps stored with it, each with its driver.
Status CreatePlace(Rows& rows, int64_t session, Place& p, std::vector<StoredLap>& laps) {
  auto id = rows.Insert(queries::kInsertPlace, session, p.ID.String(), p.Team, p.CarModelID, p.CarModel, p.Class,
                        static_cast<int64_t>(p.CupCategory), p.RaceNumber, p.Position, p.TotalRaceTime.Count(),
                        p.TimePenalty.Count(), p.Disqualified, p.Ballast);
  if (!id) return Unexpected(id.error());
  p.IDx = *id;
  // Drivers go in before the laps: a lap stores the row id its driver gets here.
  if (p.Drivers) {
    for (PlaceDriver& d : *p.Drivers) ORVALO_TRY(CreatePlaceDriver(rows, session, p.IDx, d));
  }
  if (p.Laps) {
    for (Lap& l : *p.Laps) {
      const auto& drivers = Items(p.Drivers);
      auto driver = std::find_if(drivers.begin(), drivers.end(),
                                 [&](const PlaceDriver& d) { return d.GUID == l.DriverGUID; });
      if (driver == drivers.end()) continue;  // nobody of this car drove it
      ORVALO_TRY(CreateLap(rows, session, driver->IDx, l));
      // The addresses point into the caller's result, so its lists must not be resized until
      // AddToBestLaps has used them.
      laps.push_back({&p, &*driver, &l});
    }
  }
  return Ok();
}

Status CreateCollision(Rows& rows, const SessionResult& r, const Collision& c) {
  // -1 stands for a side that no place matches, such as an empty other driver. If several places
  // have the GUID, the last one wins, since the loop does not stop at a match.
  int64_t place = -1, driver = -1, other_place = -1, other_driver = -1;
  for (const Place& p : Items(r.Places)) {
    if (p.HasGUID(c.DriverGUID)) {
      auto d = p.FindDriverByGUID(c.DriverGUID);
      if (!d) continue;  // this car is not looked at for the other driver either
      driver = (*d)->IDx;
      place = p.IDx;
    }
    if (p.HasGUID(c.OtherDriverGUID)) {
      if (auto d = p.FindDriverByGUID(c.OtherDriverGUID)) {
        other_driver = (*d)->IDx;
        other_place = p.IDx;
      }
    }
  }
  auto id = rows.Insert(queries::kInsertCollision, r.IDx, place, driver, other_place, other_driver, c.Magnitude,
                        GeneralTimeText(c.Date), c.Lap, c.CausedDamage, c.Collider, c.World.WorldX, c.World.WorldY,
                        c.World.WorldZ, c.Relative.RelativeX, c.Relative.RelativeY, c.Relative.RelativeZ,
                        c.Normal.NormalX, c.Normal.NormalY, c.Normal.NormalZ);
  if (!id) return Unexpected(id.error());
  return Ok();
}

}  // namespace

// With a transaction given, the rows join it and the caller decides its end. Without one, the
// method takes the writer connection and commits or rolls back itself. Row ids already written
// into result stay there after a failure, even once their rows are rolled back.
Status Database::CreateSessionResult(sqlite::Tx* tx, const Context& ctx, SessionResult& result) {
  if (tx) return Store(*tx, ctx, result);
  auto writer = writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  // Immediate mode takes SQLite's write lock at the start, so a lock held elsewhere shows before
  // any insert.
  auto own = sqlite::Tx::Begin(ctx, std::move(*writer), sqlite::TxMode::kImmediate);
  if (!own) return Unexpected(own.error());
  // The outcome of the rollback is dropped, so the caller sees the error that caused it.
  if (auto st = Store(*own, ctx, result); !st) {
    (void)own->Rollback();
    return st;
  }
  return own->Commit();
}

// Stores parents before children, because a child row carries its parent's new id: the session,
// its places, then the collisions, which look up ids of places and drivers. The search row and the
// best laps follow in the same transaction, and an error in any step fails the whole store.
Status Database::Store(sqlite::Tx& tx, const Context& ctx, SessionResult& r) {
  std::vector<std::string> names, cars, car_names;
  for (const Place& p : Items(r.Places)) {
    cars.push_back(p.CarModelID);
    car_names.push_back(p.CarModel);
    for (const PlaceDriver& d : Items(p.Drivers)) names.push_back(d.Name);
  }
  // Taken before the sort, so the search row lists names in car order and once each, while the
  // session row has them sorted with repeats kept. Zoe, adam, Bob becomes Bob, Zoe, adam there, as
  // capitals sort first by byte.
  std::vector<std::string> search_names = Distinct(names);
  std::sort(names.begin(), names.end());
  std::sort(cars.begin(), cars.end());
  // One text for the session row, the search row and the best laps, so that they agree on the
  // date.
  std::string date = DateTimeText(r.Date);

  Rows rows(tx, ctx);
  auto session = rows.Insert(queries::kInsertSession, DateTimeText(Time::Now().UTC()), static_cast<int64_t>(r.Type),
                             date, r.ServerID, r.TrackID, r.TrackLayoutID, r.ChampionshipID, r.PresetID,
                             r.OriginalFileName, r.IsWetSession, Join(names, ", "), Join(cars, ","),
                             r.CollisionMagnitudeMetric);
  if (!session) return Unexpected(session.error());
  r.IDx = *session;
  std::vector<StoredLap> laps;
  if (r.Places) {
    for (Place& p : *r.Places) ORVALO_TRY(CreatePlace(rows, r.IDx, p, laps));
  }
  for (const Collision& c : Items(r.Collisions)) ORVALO_TRY(CreateCollision(rows, r, c));

  auto row = rows.Insert(queries::kInsertSearchRow, date, Name(r.Type),
                         content_name_->TrackName(r.TrackID, r.TrackLayoutID), Join(Distinct(car_names), ", "),
                         Join(search_names, ", "), r.IDx);
  if (!row) return Unexpected(row.error());
  ORVALO_TRY(AddToBestLaps(tx, ctx, r, date, laps));
  return AnalyzeIfGrown(tx, ctx);
}

}  // namespace orvalo::results
