// The lap-time query, its best-lap summary and the filter choices.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "libs/core/time_text.h"
#include "pkg/logging/logging.h"
#include "pkg/results/database.h"
#include "pkg/results/leaderboard_queries.h"
#include "pkg/results/migrations/migrations.h"
#include "pkg/results/scan.h"
#include "pkg/results/leaderboard.h"

namespace orvalo::results {

// ---- Records ----

std::vector<std::string> LeaderboardFilters::SelectedCars() const {
  std::vector<std::string> out;
  for (const auto& c : Items(Cars)) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Compares with the raw list, not with SelectedCars(), so an empty entry in Cars does match an
// empty car name.
bool LeaderboardFilters::CarSelected(const std::string& car) const {
  const auto& cars = Items(Cars);
  return std::find(cars.begin(), cars.end(), car) != cars.end();
}

// Takes the widest line, since lines may hold different numbers of sectors: lines with 3 and 2
// sectors give 3, and a board without lines gives 0.
size_t Leaderboard::NumSectors() const {
  size_t n = 0;
  for (const auto& l : *this) n = std::max(n, Items(l.Sectors).size());
  return n;
}

// Looks just at the lines held here, so for a paged result the answer is about that page and not
// the whole leaderboard. HasClasses works the same way.
bool Leaderboard::HasBallast() const {
  return std::any_of(begin(), end(), [](const LeaderboardLine& l) { return l.Ballast != 0; });
}

bool Leaderboard::HasClasses() const {
  return std::any_of(begin(), end(), [](const LeaderboardLine& l) { return !l.Class.empty(); });
}

// The pointers lead into this vector's own elements, so a SetClass through one changes the line
// itself. Adding or removing lines, or destroying the board, leaves them dangling.
std::vector<ClassPlace*> Leaderboard::GetPlaces() {
  std::vector<ClassPlace*> out;
  for (auto& l : *this) out.push_back(&l);
  return out;
}

std::map<std::string, std::vector<PresetChoice>> GroupPresets(const std::vector<PresetChoice>& presets) {
  std::map<std::string, std::vector<PresetChoice>> out;
  for (const auto& p : presets) {
    if (p.ChampionshipID.IsNil()) {
      out[kPresetsGroup].push_back(p);
    } else if (!p.ChampionshipName.empty()) {
      // The key is the name and not the ID, so two championships with the same name share one
      // group.
      out[p.ChampionshipName].push_back(p);
    }
  }
  return out;
}

namespace {

// Only the summaries' columns are set (and nothing that needs the full query).
bool SummaryServes(const LeaderboardFilters& f) {
  // Track, layout, cars, driver and class may be set, as the summary has conditions for them. A
  // new filter that the summary cannot apply must be tested here too, or the summary path would
  // silently ignore it.
  return !f.ShowAllLapTimes && !f.ShowInvalidLapTimes && f.StartTime.IsZero() &&
         f.EndTime.IsZero() && f.ServerID < 0 && static_cast<int>(f.SessionType) < 0 &&
         f.CupCategory == CupCategory::kNone && f.PresetID.empty() && f.ChampionshipID.empty();
}

// A list travels as one bound text, so the SQL stays the same whatever the number of entries.
std::string JSONArray(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }
std::string JSONArray(const std::vector<int64_t>& v) { return nlohmann::json(v).dump(); }

// Reads columns by position, so both the summary query and the full query must select these 18
// values, 0 to 17, in this order. Column 18, the total, is left to the caller, and Sectors stays
// unset until the second query. The date is the one column that can fail the line.
Expected<LeaderboardLine> ReadLine(const sqlite::Statement& st) {
  LeaderboardLine l;
  l.SessionResultID = st.Int(0);
  l.SessionLapID = st.Int(1);
  l.Name = ScanText(st, 2);
  l.GUID = ScanText(st, 3);
  l.DriverID = st.Int(4);
  l.CarModelID = ScanText(st, 5);
  l.CarModel = ScanText(st, 6);
  l.Class = ScanText(st, 7);
  l.LapTime = Duration(st.Int(8));
  l.TrackID = ScanText(st, 9);
  l.TrackLayoutID = ScanText(st, 10);
  l.ServerID = static_cast<int>(st.Int(11));
  l.SessionType = static_cast<SessionType>(st.Int(12));
  auto date = ScanTime(st, 13);
  if (!date) return Unexpected(date.error());
  l.ResultDate = *date;
  l.Ballast = st.Int(14);
  l.CupCategory = static_cast<CupCategory>(st.Int(15));
  l.LeaderboardBestLapTime = Duration(st.Int(16));
  l.NumLaps = st.Int(17);
  return l;
}

}  // namespace

// Picks the SQL from the filters, reads one page of lines, then fetches the sectors of just that
// page's laps and hands them out to the lines. The results:: prefix is needed because inside
// Database the plain names Leaderboard and LeaderboardFilters mean its methods.
Expected<SearchResult<LeaderboardLine, Leaderboard>> Database::Leaderboard(const Context& ctx,
                                                                           const results::LeaderboardFilters& f,
                                                                           int page_size, int offset) {
  // Started before a reader is acquired, so the reported Duration includes the wait for a
  // connection.
  auto began = std::chrono::steady_clock::now();
  const std::vector<std::string> cars = f.SelectedCars();

  // Only fixed fragments are chosen here; every value is bound below.
  std::string sql;
  if (best_laps_ && SummaryServes(f)) {
    std::string where;
    if (!f.TrackID.empty()) where += queries::kLbSummaryTrack;
    if (!f.TrackLayoutID.empty()) where += queries::kLbSummaryLayout;
    if (!cars.empty()) where += queries::kLbSummaryCars;
    if (f.DriverID != -1) where += queries::kLbSummaryDriver;
    if (!f.Class.empty()) where += queries::kLbSummaryClass;
    // The same conditions go in at three places, so that each part of the query sees the same set
    // of laps. The repeats share the values bound once below.
    sql = std::string(queries::kLbSummaryHead) + where + queries::kLbSummaryCount + where +
          queries::kLbSummaryFrom + where + queries::kLbSummaryTail;
    // The plain summary keeps one best per driver and car across classes. A driver with 90 s in
    // class A and 88 s in class B has only the 88 s there, so a query for class A needs the
    // per-class table to find the 90 s.
    if (!f.Class.empty()) {
      for (size_t at = sql.find(queries::kLbSummaryTable); at != std::string::npos;
           at = sql.find(queries::kLbSummaryTable, at)) {
        sql.replace(at, std::strlen(queries::kLbSummaryTable), queries::kLbClassSummary);
        // Moving past the inserted name keeps the search from matching inside it, which would
        // never end if the new name contained the old one.
        at += std::strlen(queries::kLbClassSummary);
      }
    }
  } else {
    // Fragments are joined in SQL clause order: every condition must come after kLbFrom and before
    // kLbGroup.
    sql = f.ShowAllLapTimes ? queries::kLbAllHead : queries::kLbBestHead;
    sql += queries::kLbFrom;
    if (!f.ShowInvalidLapTimes) sql += queries::kLbValid;
    if (!f.TrackID.empty()) sql += queries::kLbTrack;
    if (!f.TrackLayoutID.empty()) sql += queries::kLbLayout;
    if (!f.Class.empty()) sql += queries::kLbClass;
    if (!cars.empty()) sql += queries::kLbCars;
    if (!f.StartTime.IsZero()) sql += queries::kLbStart;
    if (!f.EndTime.IsZero()) sql += queries::kLbEnd;
    // Zero is a real value for the server and the session type; only a negative one means any. For
    // the driver, any is exactly -1.
    if (f.ServerID >= 0) sql += queries::kLbServer;
    if (static_cast<int>(f.SessionType) >= 0) sql += queries::kLbSessionType;
    if (f.DriverID != -1) sql += queries::kLbDriver;
    if (f.CupCategory != CupCategory::kNone) sql += queries::kLbCupCategory;
    if (!f.PresetID.empty()) sql += queries::kLbPreset;
    if (!f.ChampionshipID.empty()) sql += queries::kLbChampionship;
    // Grouping reduces the laps to best ones, so it is left out when each lap is to be its own
    // line.
    if (!f.ShowAllLapTimes) sql += queries::kLbGroup;
    sql += queries::kLbTail;
  }

  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  // Both statements read one committed state.
  auto tx = sqlite::Tx::Begin(ctx, **reader, sqlite::TxMode::kDeferred);
  if (!tx) return Unexpected(tx.error());
  SearchResult<LeaderboardLine, results::Leaderboard> out;
  out.PageSize = page_size;
  out.Offset = offset;
  {
    // Each statement lives in an inner scope, so both are gone before the transaction commits.
    auto st = tx->Prepare(ctx, sql);
    if (!st) return Unexpected(st.error());
    // Binding a number that the chosen fragments do not use is harmless: the
    // page's ?13 and ?14 make every lower number valid.
    st->Bind(1, f.TrackID).Bind(2, f.TrackLayoutID).Bind(3, f.Class).Bind(4, JSONArray(cars));
    st->Bind(5, DateTimeText(f.StartTime)).Bind(6, DateTimeText(f.EndTime)).Bind(7, f.ServerID);
    st->Bind(8, static_cast<int64_t>(f.SessionType)).Bind(9, f.DriverID);
    st->Bind(10, static_cast<int64_t>(f.CupCategory)).Bind(11, f.PresetID).Bind(12, f.ChampionshipID);
    st->Bind(13, page_size).Bind(14, offset);
    ORVALO_TRY(EachRow(*st, [&]() -> Status {
      auto line = ReadLine(*st);
      if (!line) return Unexpected(line.error());
      // The total is read from the first row only. A page without rows, such as one past the end,
      // does not set it.
      if (out.Results.empty()) out.Total = static_cast<int>(st->Int(18));
      out.Results.push_back(std::move(*line));
      return Ok();
    }));
  }
  if (!out.Results.empty()) {
    std::vector<int64_t> laps;
    std::unordered_map<int64_t, std::vector<size_t>> lines_of_lap;
    for (size_t i = 0; i < out.Results.size(); i++) {
      laps.push_back(out.Results[i].SessionLapID);
      lines_of_lap[out.Results[i].SessionLapID].push_back(i);
    }
    auto st = tx->Prepare(ctx, queries::kLbSectors);
    if (!st) return Unexpected(st.error());
    st->Bind(1, JSONArray(laps));
    ORVALO_TRY(EachRow(*st, [&]() -> Status {
      Sector s;
      s.IDx = st->Int(0);
      s.LapID = st->Int(1);
      s.Time = Duration(st->Int(2));
      auto valid = ScanBool(*st, 3);
      if (!valid) return Unexpected(valid.error());
      s.Valid = *valid;
      s.NumCuts = st->Int(4);
      // Sectors are appended as the rows arrive, so their order within a line is the order of the
      // query.
      for (size_t i : lines_of_lap[s.LapID]) Fill(out.Results[i].Sectors).push_back(s);
      return Ok();
    }));
  }
  ORVALO_TRY(tx->Commit());
  // Dividing as double and rounding up counts a partly filled last page: 101 lines at 25 a page
  // give 4.04, so 5 pages. A page size of zero or less gives 0 and avoids the division.
  out.NumPages = page_size > 0 ? static_cast<int>(std::ceil(static_cast<double>(out.Total) / page_size)) : 0;
  out.Duration = orvalo::Duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
  return out;
}

Expected<AvailableFilters> Database::LeaderboardFilters(const Context& ctx, const PresetSource& presets) {
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  // Runs one choice query and passes each row to read, which returns nothing; only preparing or
  // stepping the statement can stop it.
  auto each = [&](const char* sql, const std::function<void(const sqlite::Statement&)>& read) -> Status {
    auto st = (*reader)->Prepare(ctx, sql);
    if (!st) return Unexpected(st.error());
    return EachRow(*st, [&]() -> Status {
      read(*st);
      return Ok();
    });
  };
  AvailableFilters out;
  ORVALO_TRY(each(queries::kChoiceTracks, [&](const sqlite::Statement& st) {
    out.Tracks.push_back({ScanText(st, 0), ScanText(st, 1)});
  }));
  ORVALO_TRY(each(queries::kChoiceCars, [&](const sqlite::Statement& st) { out.Cars.push_back(ScanText(st, 0)); }));
  ORVALO_TRY(each(queries::kChoiceDrivers, [&](const sqlite::Statement& st) {
    out.Drivers.push_back({st.Int(0), ScanText(st, 1)});
  }));
  ORVALO_TRY(each(queries::kChoiceClasses,
                  [&](const sqlite::Statement& st) { out.Classes.push_back(ScanText(st, 0)); }));
  ORVALO_TRY(each(queries::kChoiceCupCategories, [&](const sqlite::Statement& st) {
    out.CupCategories.push_back(static_cast<CupCategory>(st.Int(0)));
  }));
  // The connection goes back before presets runs, so a slow callback, or one that needs a reader
  // itself, does not hold this one.
  reader->Release();
  if (presets) {
    auto list = presets();
    if (!list) return Unexpected(list.error());
    out.Presets = GroupPresets(*list);
  }
  return out;
}

// ---- The best-lap summary ----

Status Database::AddToBestLaps(sqlite::Tx& tx, const Context& ctx, const SessionResult& r, const std::string& date,
                               const std::vector<StoredLap>& laps) {
  // The laps the default leaderboard counts, grouped as the summary keeps them
  // (the session gives the track and layout), the best of each found as the
  // full query orders them: by time, then by row id, which grows with the order
  // of writing. The class table's groups are these per class.
  struct Best {
    // Null until the first Add; it then points at a lap of the caller, which must outlive the
    // groups.
    const Lap* lap = nullptr;
    int64_t n = 0;
    void Add(const Lap* l) {
      n++;
      // The strict comparison keeps the earlier lap on a tie, which relies on laps being in the
      // order of writing. Times 90.1, 89.8, 89.8 give n = 3 and the second lap.
      if (!lap || l->Time < lap->Time) lap = l;
    }
  };
  using Key = std::pair<std::string_view, std::string_view>;  // GUID, car
  // The keys only view strings of the stored drivers and places, so these must stay unchanged
  // until the groups are written.
  std::map<Key, Best> groups;
  std::map<std::pair<std::string_view, Key>, Best> class_groups;
  for (const StoredLap& s : laps) {
    // Every stored driver has a row in the drivers table, which the full query asks for.
    if (s.lap->Time.Count() <= 0 || !s.lap->Valid || s.lap->NumCuts != 0 || s.place->Disqualified ||
        !s.driver->IsPlayer) {
      // A skipped lap counts neither towards a best nor towards n, but it is still part of
      // laps.size() in the source count below.
      continue;
    }
    Key key{s.driver->GUID, s.place->CarModelID};
    groups[key].Add(s.lap);
    // A lap with a class enters both maps; one without a class enters only the first.
    if (!s.place->Class.empty()) class_groups[{s.place->Class, key}].Add(s.lap);
  }
  auto add = [&](const char* sql, std::optional<std::string_view> cls, const Key& key, const Best& b) -> Status {
    auto st = tx.Prepare(ctx, sql);
    if (!st) return Unexpected(st.error());
    // Shifts the other parameters when a class is given: without one the GUID is 1 and the lap
    // count 8, with one they are 2 and 9.
    const int at = cls ? 1 : 0;  // the class comes first
    if (cls) st->Bind(1, *cls);
    st->Bind(at + 1, key.first).Bind(at + 2, key.second).Bind(at + 3, r.TrackID).Bind(at + 4, r.TrackLayoutID);
    st->Bind(at + 5, b.lap->IDx).Bind(at + 6, b.lap->Time.Count()).Bind(at + 7, date).Bind(at + 8, b.n);
    return st->Run();
  };
  for (const auto& [key, b] : groups) ORVALO_TRY(add(queries::kBestLapsAddGroup, std::nullopt, key, b));
  for (const auto& [ck, b] : class_groups) ORVALO_TRY(add(queries::kClassBestLapsAddGroup, ck.first, ck.second, b));
  auto source = tx.Prepare(ctx, queries::kBestLapsSourceAdd);
  if (!source) return Unexpected(source.error());
  // Adds every stored lap, including those skipped above. RecountBestLaps subtracts removed laps
  // through the same statement, so both must count alike.
  return source->Bind(1, static_cast<int64_t>(laps.size())).Run();
}

Expected<std::vector<Database::BestLapGroup>> Database::BestLapGroupsOf(sqlite::Tx& tx, const Context& ctx,
                                                                       int64_t session) {
  auto st = tx.Prepare(ctx, queries::kBestLapsGroupsOf);
  if (!st) return Unexpected(st.error());
  st->Bind(1, session);
  std::vector<BestLapGroup> out;
  ORVALO_TRY(EachRow(*st, [&]() -> Status {
    out.push_back({ScanText(*st, 0), ScanText(*st, 1), ScanText(*st, 2), ScanText(*st, 3)});
    return Ok();
  }));
  return out;
}

// Once a best lap is removed, the summary alone cannot tell the next best, so each group is
// dropped and computed again. The drop must come before the recount in both tables. The class
// statements take the same four values and no class.
Status Database::RecountBestLaps(sqlite::Tx& tx, const Context& ctx, const std::vector<BestLapGroup>& groups,
                                 int64_t removed_laps) {
  for (const auto& g : groups) {
    for (const char* sql : {queries::kBestLapsDropGroup, queries::kBestLapsRecountGroup,
                            queries::kClassBestLapsDropGroup, queries::kClassBestLapsRecountGroup}) {
      auto st = tx.Prepare(ctx, sql);
      if (!st) return Unexpected(st.error());
      // The four values keep the column order in which BestLapGroupsOf read them.
      ORVALO_TRY(st->BindAll(g[0], g[1], g[2], g[3]).Run());
    }
  }
  auto source = tx.Prepare(ctx, queries::kBestLapsSourceAdd);
  if (!source) return Unexpected(source.error());
  return source->Bind(1, -removed_laps).Run();
}

Status Database::CheckBestLaps(const Context& ctx) {
  auto writer = writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  {
    // The inner scope ends this statement before the connection it uses is moved into the
    // transaction.
    auto st = (*writer)->Prepare(ctx, queries::kBestLapsSourceMatches);
    if (!st) return Unexpected(st.error());
    auto row = st->Step();
    if (!row) return Unexpected(row.error());
    if (st->Int(0) == 1) return Ok();
  }
  // Another program changed the laps since the summary was made.
  logging::Infof("Rebuilding the leaderboard's best laps");
  // The writer is held from the check to the commit. An immediate transaction takes SQLite's write
  // lock at the start, so no other process can change the laps between the two rebuilds, and
  // neither table is committed without the other.
  auto tx = sqlite::Tx::Begin(ctx, std::move(*writer), sqlite::TxMode::kImmediate);
  if (!tx) return Unexpected(tx.error());
  ORVALO_TRY(tx->Exec(ctx, migrations::kRebuildBestLaps));
  ORVALO_TRY(tx->Exec(ctx, migrations::kRebuildClassBestLaps));
  return tx->Commit();
}

// Each record the header declares with ORVALO_RECORD_EXTERN has its definition here; a new one
// needs both.
ORVALO_RECORD_DEFINE(LeaderboardFilters);
ORVALO_RECORD_DEFINE(LeaderboardLine);
ORVALO_RECORD_DEFINE(TrackWithLayout);
ORVALO_RECORD_DEFINE(LeaderboardDriver);
ORVALO_RECORD_DEFINE(PresetChoice);
ORVALO_RECORD_DEFINE(AvailableFilters);

}  // namespace orvalo::results
