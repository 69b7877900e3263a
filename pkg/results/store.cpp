// Storing one session result with its whole tree.
#include <algorithm>

#include "libs/core/time_text.h"
#include "pkg/results/database.h"
#include "pkg/results/queries.h"

namespace orvalo::results {

namespace {

// Inserts one row and gives its row id.
template <typename... A>
Expected<int64_t> Insert(sqlite::Tx& tx, const Context& ctx, const char* sql, const A&... values) {
  auto st = tx.Prepare(ctx, sql);
  if (!st) return Unexpected(st.error());
  ORVALO_TRY(st->BindAll(values...).Run());
  return tx.Conn().LastInsertRowID();
}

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

// The GUID's row in the drivers table, made when it has none; the lookup sees
// rows inserted earlier in the same transaction.
Status EnsureDriver(sqlite::Tx& tx, const Context& ctx, const std::string& guid) {
  auto find = tx.Prepare(ctx, queries::kFindDriver);
  if (!find) return Unexpected(find.error());
  auto row = find->Bind(1, guid).Step();
  if (!row) return Unexpected(row.error());
  if (*row) return Ok();
  auto id = Insert(tx, ctx, queries::kInsertDriver, guid);
  if (!id) return Unexpected(id.error());
  return Ok();
}

Status CreatePenalty(sqlite::Tx& tx, const Context& ctx, int64_t session, int64_t place, int64_t driver, Penalty& p) {
  auto id = Insert(tx, ctx, queries::kInsertPenalty, session, place, driver, p.Penalty, p.PenaltyValue, p.Reason,
                   p.ViolationInLap, p.ClearedInLap, p.PostRace);
  if (!id) return Unexpected(id.error());
  p.IDx = *id;
  return Ok();
}

Status CreatePlaceDriver(sqlite::Tx& tx, const Context& ctx, int64_t session, int64_t place, PlaceDriver& d) {
  auto id = Insert(tx, ctx, queries::kInsertPlaceDriver, session, place, d.GUID, d.Name, d.IsPlayer);
  if (!id) return Unexpected(id.error());
  d.IDx = *id;
  if (d.Penalties) {
    for (Penalty& p : *d.Penalties) ORVALO_TRY(CreatePenalty(tx, ctx, session, place, d.IDx, p));
  }
  return EnsureDriver(tx, ctx, d.GUID);
}

Status CreateSector(sqlite::Tx& tx, const Context& ctx, int64_t lap, Sector& s) {
  auto id = Insert(tx, ctx, queries::kInsertSector, lap, s.Time.Count(), s.Valid, s.NumCuts);
  if (!id) return Unexpected(id.error());
  s.IDx = *id;
  return Ok();
}

Status CreateLap(sqlite::Tx& tx, const Context& ctx, int64_t session, int64_t driver, Lap& l) {
  auto id = Insert(tx, ctx, queries::kInsertLap, session, driver, l.Time.Count(), l.Valid, l.NumCuts,
                   l.RacePositionOnLap, l.HasPitted);
  if (!id) return Unexpected(id.error());
  l.IDx = *id;
  if (l.Sectors) {
    for (Sector& s : *l.Sectors) ORVALO_TRY(CreateSector(tx, ctx, l.IDx, s));
  }
  return Ok();
}

Status CreatePlace(sqlite::Tx& tx, const Context& ctx, int64_t session, Place& p) {
  auto id = Insert(tx, ctx, queries::kInsertPlace, session, p.ID.String(), p.Team, p.CarModelID, p.CarModel, p.Class,
                   static_cast<int64_t>(p.CupCategory), p.RaceNumber, p.Position, p.TotalRaceTime.Count(),
                   p.TimePenalty.Count(), p.Disqualified, p.Ballast);
  if (!id) return Unexpected(id.error());
  p.IDx = *id;
  if (p.Drivers) {
    for (PlaceDriver& d : *p.Drivers) ORVALO_TRY(CreatePlaceDriver(tx, ctx, session, p.IDx, d));
  }
  if (p.Laps) {
    for (Lap& l : *p.Laps) {
      const auto& drivers = Items(p.Drivers);
      auto driver = std::find_if(drivers.begin(), drivers.end(),
                                 [&](const PlaceDriver& d) { return d.GUID == l.DriverGUID; });
      if (driver == drivers.end()) continue;  // nobody of this car drove it
      ORVALO_TRY(CreateLap(tx, ctx, session, driver->IDx, l));
    }
  }
  return Ok();
}

Status CreateCollision(sqlite::Tx& tx, const Context& ctx, const SessionResult& r, const Collision& c) {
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
  auto id = Insert(tx, ctx, queries::kInsertCollision, r.IDx, place, driver, other_place, other_driver, c.Magnitude,
                   GeneralTimeText(c.Date), c.Lap, c.CausedDamage, c.Collider, c.World.WorldX, c.World.WorldY,
                   c.World.WorldZ, c.Relative.RelativeX, c.Relative.RelativeY, c.Relative.RelativeZ, c.Normal.NormalX,
                   c.Normal.NormalY, c.Normal.NormalZ);
  if (!id) return Unexpected(id.error());
  return Ok();
}

}  // namespace

Status Database::CreateSessionResult(sqlite::Tx* tx, const Context& ctx, SessionResult& result) {
  if (tx) return Store(*tx, ctx, result);
  auto writer = writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  auto own = sqlite::Tx::Begin(ctx, std::move(*writer), sqlite::TxMode::kImmediate);
  if (!own) return Unexpected(own.error());
  if (auto st = Store(*own, ctx, result); !st) {
    (void)own->Rollback();
    return st;
  }
  return own->Commit();
}

Status Database::Store(sqlite::Tx& tx, const Context& ctx, SessionResult& r) {
  std::vector<std::string> names, cars, car_names;
  for (const Place& p : Items(r.Places)) {
    cars.push_back(p.CarModelID);
    car_names.push_back(p.CarModel);
    for (const PlaceDriver& d : Items(p.Drivers)) names.push_back(d.Name);
  }
  std::vector<std::string> search_names = Distinct(names);
  std::sort(names.begin(), names.end());
  std::sort(cars.begin(), cars.end());
  std::string date = DateTimeText(r.Date);

  auto session = Insert(tx, ctx, queries::kInsertSession, DateTimeText(Time::Now().UTC()),
                        static_cast<int64_t>(r.Type), date, r.ServerID, r.TrackID, r.TrackLayoutID, r.ChampionshipID,
                        r.PresetID, r.OriginalFileName, r.IsWetSession, Join(names, ", "), Join(cars, ","),
                        r.CollisionMagnitudeMetric);
  if (!session) return Unexpected(session.error());
  r.IDx = *session;
  if (r.Places) {
    for (Place& p : *r.Places) ORVALO_TRY(CreatePlace(tx, ctx, r.IDx, p));
  }
  for (const Collision& c : Items(r.Collisions)) ORVALO_TRY(CreateCollision(tx, ctx, r, c));

  auto row = Insert(tx, ctx, queries::kInsertSearchRow, date, Name(r.Type),
                    content_name_->TrackName(r.TrackID, r.TrackLayoutID), Join(Distinct(car_names), ", "),
                    Join(search_names, ", "), r.IDx);
  if (!row) return Unexpected(row.error());
  ORVALO_TRY(AddToBestLaps(tx, ctx, r.IDx));
  return AnalyzeIfGrown(tx, ctx);
}

}  // namespace orvalo::results
