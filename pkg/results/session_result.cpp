/*
 * Computes the values derived from a session tree: key text, best laps and sectors, class groups,
 * and yes-or-no questions about places and collisions. Results are worked out afresh on each call
 * from the lists, with nothing cached, so they follow edits to the tree. Lists are mostly read
 * through Items, which makes a null list behave like an empty one. Place does the per-car work,
 * and SessionResult combines it across cars. In the best-time calculations a zero duration means
 * that there is no time, so the combining steps skip it.
 */
#include "pkg/results/session_result.h"

#include <algorithm>

#include "libs/core/strings.h"
#include "libs/core/time_text.h"

namespace orvalo::results {

const Error ErrInvalidResultID = Error::New("results: invalid result ID");
const Error ErrDriverNotFound = Error::New("results: driver not found");

namespace {

// A championship ID can hold this text instead of being empty; HasLinkedChampionship treats both
// as no link.
constexpr std::string_view kNilUuidText = "00000000-0000-0000-0000-000000000000";

struct SessionTypeInfo {
  SessionType type;
  std::string_view name, key, acc;
};
// The single source for names, keys and short codes; the key parser searches it too, so the key
// words must stay unique. The short codes need not be: both race types share "R".
constexpr SessionTypeInfo kSessionTypes[] = {
    {SessionType::kPractice, "Practice", "PRACTICE", "FP"},
    {SessionType::kQualifying, "Qualifying", "QUALIFYING", "Q"},
    {SessionType::kRace, "Race", "RACE", "R"},
    {SessionType::kInverseGridRace, "Inverse Grid Race", "INVERSERACE", "R"},
    {SessionType::kWarmUp, "Warm Up", "WARMUP", ""},
};

// Returns nullptr for a value outside the table, such as the -1 produced by the key parser; the
// callers turn that into empty text.
const SessionTypeInfo* InfoOf(SessionType t) {
  for (const auto& i : kSessionTypes) {
    if (i.type == t) return &i;
  }
  return nullptr;
}

}  // namespace

std::string_view Name(SessionType t) {
  const auto* i = InfoOf(t);
  return i ? i->name : "";
}

std::string_view Key(SessionType t) {
  const auto* i = InfoOf(t);
  return i ? i->key : "";
}

std::string_view ACCString(SessionType t) {
  const auto* i = InfoOf(t);
  return i ? i->acc : "";
}

SessionType BaseType(SessionType t) { return t == SessionType::kInverseGridRace ? SessionType::kRace : t; }

std::string_view Name(CupCategory c) {
  switch (c) {
    case CupCategory::kPro: return "Pro";
    case CupCategory::kProAm: return "Pro-Am";
    case CupCategory::kAm: return "Am";
    case CupCategory::kSilver: return "Silver";
    case CupCategory::kNational: return "National";
    // Also catches numbers outside the enum, which a cast from stored data could produce.
    default: return "None";
  }
}

std::string_view Colour(CupCategory c) {
  switch (c) {
    case CupCategory::kPro: return "light";
    case CupCategory::kProAm: return "dark";
    case CupCategory::kAm: return "danger";
    case CupCategory::kSilver: return "secondary";
    case CupCategory::kNational: return "success";
    default: return "default";
  }
}

// ---- Result key ----

std::string URLKey(const Time& date, SessionType type) {
  // A type outside the table gives a key that ends in the underscore.
  return fmt::format("{}_{}", KeyTimeText(date), Key(type));
}

// Splits at each underscore and needs exactly three parts. "2026-03-05_14-07-09_RACE" gives parts
// of 10, 8 and 4 characters; an empty key gives one part and is refused.
Expected<DateAndType> GetDateSessionTypeFromResultID(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = key.find('_', start);
    parts.push_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 3) return Unexpected(ErrInvalidResultID);
  // The date and time are parsed together with the underscore between them: 10 + 1 + 8 = 19
  // characters in the example above.
  auto date = ParseKeyTimeText(key.substr(0, parts[0].size() + 1 + parts[1].size()));
  if (!date) return Unexpected(date.error());
  // Starts at -1 so that an unmatched word can be told from kPractice, which is 0. The match is
  // exact, including case.
  DateAndType out{*date, static_cast<SessionType>(-1)};
  for (const auto& i : kSessionTypes) {
    if (i.key == parts[2]) out.type = i.type;
  }
  return out;
}

// ---- File ----

std::string File::FormattedDate() const { return RFC1123(Date); }

bool File::HasLinkedChampionship() const { return !ChampionshipID.empty() && ChampionshipID != kNilUuidText; }

// ---- Place ----

std::vector<std::string> Place::GetDriverGUIDs() const {
  std::vector<std::string> out;
  for (const auto& d : Items(Drivers)) out.push_back(d.GUID);
  return out;
}

namespace {
// The best valid lap where it lies, or nullptr.
const Lap* BestLapOf(const Place& p) {
  // Points into the place's own lap list, so it holds only while that list is not changed.
  const Lap* best = nullptr;
  Duration best_time;
  for (const Lap& l : Items(p.Laps)) {
    // While best_time is zero, the next valid lap is taken whatever its time. The strict
    // comparison keeps the earlier of two equal laps.
    if (l.Valid && (l.Time < best_time || best_time.Count() == 0)) {
      best = &l;
      best_time = l.Time;
    }
  }
  return best;
}
}  // namespace

Lap Place::BestLap() const {
  const Lap* best = BestLapOf(*this);
  return best ? *best : Lap{};
}

// Without a copy of the lap: pages ask it of every place.
Duration Place::BestLapTime() const {
  const Lap* best = BestLapOf(*this);
  return best ? best->Time : Duration();
}

Duration Place::AverageCleanLapTime() const {
  double sum = 0;
  int n = 0;
  for (const Lap& l : Items(Laps)) {
    // Stricter than the best lap, which accepts a valid lap with cuts.
    if (!l.Valid || l.NumCuts != 0) continue;
    sum += static_cast<double>(l.Time.Count());
    n++;
  }
  // Avoids a division by zero when no lap qualifies.
  if (n == 0) return Duration();
  return Duration(static_cast<int64_t>(sum / n));
}

std::vector<Duration> Place::BestSectorTimes() const {
  // One zero per sector, which stays zero if no lap supplies a usable time for it.
  std::vector<Duration> best(NumSectors());
  for (size_t i = 0; i < best.size(); i++) {
    for (const Lap& l : Items(Laps)) {
      const auto& sectors = Items(l.Sectors);
      // A valid sector on an invalid lap does not count, and a lap with too few sectors is passed
      // over for the missing ones only.
      if (!l.Valid || sectors.size() < i + 1) continue;
      const Sector& s = sectors[i];
      if (!s.Valid || s.Time.Count() == 0) continue;
      if (best[i].Count() == 0 || s.Time < best[i]) best[i] = s.Time;
    }
  }
  return best;
}

// Adds the best sectors even when they come from different laps. Laps of 30 + 31 s and 29 + 32 s
// both take 61 s, but give 29 + 31 = 60 s here. A sector without a time adds nothing, so the sum
// then covers less than a whole lap.
Duration Place::PotentialLapTime() const {
  Duration sum;
  for (Duration d : BestSectorTimes()) sum += d;
  return sum;
}

size_t Place::NumSectors() const {
  const auto& laps = Items(Laps);
  // The first lap decides, valid or not; later laps with more sectors do not widen the result.
  return laps.empty() ? 0 : Items(laps[0].Sectors).size();
}

int64_t Place::NumCuts() const {
  int64_t n = 0;
  for (const Lap& l : Items(Laps)) n += l.NumCuts;
  return n;
}

// Includes invalid laps and laps with cuts.
Duration Place::LapTimeSum() const {
  Duration sum;
  for (const Lap& l : Items(Laps)) sum += l.Time;
  return sum;
}

Expected<const PlaceDriver*> Place::FindDriverByGUID(std::string_view guid) const {
  for (const auto& d : Items(Drivers)) {
    // Points into Drivers and is valid only until that list changes or the place goes away.
    if (d.GUID == guid) return &d;
  }
  return Unexpected(ErrDriverNotFound);
}

bool Place::HasGUID(std::string_view guid) const {
  // Looks at the car's current driver as well, so this can be true for a GUID that
  // FindDriverByGUID does not find.
  if (DriverGUID == guid) return true;
  for (const auto& d : Items(Drivers)) {
    if (d.GUID == guid) return true;
  }
  return false;
}

bool Place::HasAIDrivers() const {
  for (const auto& d : Items(Drivers)) {
    if (!d.IsPlayer) return true;
  }
  return false;
}

std::string Place::DriverNames() const {
  std::string out;
  // A flag rather than a test for empty output, so that a blank first name still gets its
  // separator: "" and "Bob" give ", Bob".
  bool first = true;
  for (const auto& d : Items(Drivers)) {
    if (!first) out += ", ";
    first = false;
    out += TrimSpace(d.Name);
  }
  return out;
}

std::string Place::TeamNameBasedOnCarNumber() const { return fmt::format("Car #{}", RaceNumber); }

bool Place::DidCompleteSession(double threshold) const {
  // A car with no total time or no lap time has not completed the session, even with a threshold
  // of 0.
  if (TotalRaceTime.Count() == 0 || LapTimeSum().Count() == 0) return false;
  // Reaching the threshold exactly is enough: 1801 s plus a 5 s penalty passes a threshold of 1806
  // s.
  if (threshold > static_cast<double>(TotalRaceTime.Count()) + static_cast<double>(TimePenalty.Count())) return false;
  return !Disqualified;
}

// ---- SessionResult ----

std::vector<ClassPlace*> SessionResult::GetPlaces() {
  std::vector<ClassPlace*> out;
  if (Places) {
    // Hands out pointers to the stored places, so SetClass through them changes this session. They
    // dangle once Places is resized or replaced.
    for (Place& p : *Places) out.push_back(&p);
  }
  return out;
}

// Groups places in order of first appearance, then sorts the groups by their best lap. The groups
// hold copies, so changing them leaves the session untouched.
std::vector<PlacesByClass> SessionResult::ByClass() const {
  std::vector<PlacesByClass> groups;
  for (const Place& p : Items(Places)) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const PlacesByClass& g) { return g.Class == p.Class; });
    if (it == groups.end()) {
      groups.push_back(PlacesByClass{p.Class, {}});
      // The push may have moved the storage, so the iterator is taken again.
      it = groups.end() - 1;
    }
    it->Places.push_back(p);
  }
  std::vector<std::pair<Duration, PlacesByClass>> keyed;
  for (auto& g : groups) {
    // Each best is computed once, before sorting, since it walks the places of the whole session.
    // It must also be read before the group is moved on the next step.
    Duration best = BestLapTimeInClass(g.Class);
    keyed.emplace_back(best, std::move(g));
  }
  // Stable, so that classes with equal bests keep the order they appear in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Zero sorts last: bests of 0, 92 and 90 s come out as 90, 92, 0. Two zeros compare as equal,
    // which the sort needs for a consistent order.
    if (a.first.Count() == 0) return false;
    return b.first.Count() == 0 || a.first < b.first;
  });
  std::vector<PlacesByClass> out;
  for (auto& [best, g] : keyed) out.push_back(std::move(g));
  return out;
}

namespace {
// A null class pointer means all places. A pointer to an empty name is different: it selects only
// the places without a class.
Duration BestOver(const Places& places, const Class* only) {
  Duration best;
  for (const Place& p : Items(places)) {
    if (only && p.Class != *only) continue;
    Duration t = p.BestLapTime();
    // Without this skip, a car with no valid lap would win with a time of zero.
    if (t.Count() == 0) continue;
    if (best.Count() == 0 || t < best) best = t;
  }
  return best;
}
}  // namespace

Duration SessionResult::BestLapTime() const { return BestOver(Places, nullptr); }

Duration SessionResult::BestLapTimeInClass(const results::Class& c) const { return BestOver(Places, &c); }

std::vector<Duration> SessionResult::BestSectorTimes() const {
  const auto& places = Items(Places);
  if (places.empty()) return {};
  // The first place fixes the number of sectors, and surplus sectors of other cars are dropped.
  // With (30, 0) first and (31, 29, 28) second, the result is (30, 29).
  std::vector<Duration> best = places[0].BestSectorTimes();
  for (size_t i = 1; i < places.size(); i++) {
    std::vector<Duration> mine = places[i].BestSectorTimes();
    for (size_t j = 0; j < mine.size() && j < best.size(); j++) {
      if (mine[j].Count() == 0) continue;
      if (best[j].Count() == 0 || best[j] > mine[j]) best[j] = mine[j];
    }
  }
  return best;
}

const PlaceDriver* SessionResult::GetDriverByID(int64_t place_id, int64_t driver_id) const {
  for (const Place& p : Items(Places)) {
    if (p.IDx != place_id) continue;
    for (const auto& d : Items(p.Drivers)) {
      if (d.IDx == driver_id) return &d;
    }
    // The search ends at the first place with this row id, even if a later one would hold the
    // driver. Records without an assigned row id all carry 0.
    return nullptr;
  }
  return nullptr;
}

// ---- Places ----

int PosInClass(const Places& places, const Place& place) {
  // Counts in list order and ignores the Position field. For classes A, B, A the third place is 2.
  // If the ID is not in the list, the result is the number of places in that class.
  int n = 0;
  for (const Place& p : Items(places)) {
    if (p.Class != place.Class) continue;
    n++;
    if (p.ID == place.ID) break;
  }
  return n;
}

namespace {
template <typename Pred>
bool AnyPlace(const Places& places, Pred pred) {
  const auto& v = Items(places);
  return std::any_of(v.begin(), v.end(), pred);
}
template <typename Pred>
bool AnyLap(const Places& places, Pred pred) {
  // Stops at the first match; null or empty lists at either level give false.
  return AnyPlace(places, [&](const Place& p) {
    const auto& laps = Items(p.Laps);
    return std::any_of(laps.begin(), laps.end(), pred);
  });
}
template <typename Pred>
bool AnyPenalty(const Places& places, Pred pred) {
  return AnyPlace(places, [&](const Place& p) {
    for (const auto& d : Items(p.Drivers)) {
      const auto& pens = Items(d.Penalties);
      if (std::any_of(pens.begin(), pens.end(), pred)) return true;
    }
    return false;
  });
}
}  // namespace

bool HasRaceNumbers(const Places& places) {
  return AnyPlace(places, [](const Place& p) { return p.RaceNumber != 0; });
}
bool HasCuts(const Places& places) {
  return AnyLap(places, [](const Lap& l) { return l.NumCuts != 0; });
}

bool IsMultiClass(const Places& places) {
  const Class* reference = nullptr;
  for (const Place& p : Items(places)) {
    // Leading places without a class are passed over until a named one becomes the reference, so
    // "" followed by "GT3" is still a single class.
    if (!reference || reference->empty()) {
      reference = &p.Class;
      continue;
    }
    if (p.Class != *reference) return true;
  }
  return false;
}

bool HasCupCategories(const Places& places) {
  // Place defaults to kPro, so a place whose category was never set counts as having one.
  return AnyPlace(places, [](const Place& p) { return p.CupCategory != CupCategory::kNone; });
}
bool HasPenalties(const Places& places) {
  // Counts only penalties given during the session; HasPostRacePenalties covers the rest, and both
  // can be true.
  return AnyPenalty(places, [](const Penalty& p) { return !p.PostRace; });
}
bool HasPostRacePenalties(const Places& places) {
  return AnyPenalty(places, [](const Penalty& p) { return p.PostRace; });
}
bool HasBallastInfo(const Places& places) {
  return AnyPlace(places, [](const Place& p) { return p.Ballast != 0; });
}
bool HasTeams(const Places& places) {
  return AnyPlace(places, [](const Place& p) { return !p.Team.empty(); });
}

Duration TotalSessionTime(const Places& places) {
  Duration most;
  // Takes the longest car time without its TimePenalty; an empty list gives zero.
  for (const Place& p : Items(places)) most = std::max(most, p.TotalRaceTime);
  return most;
}

size_t NumLaps(const Places& places) {
  size_t n = 0;
  for (const Place& p : Items(places)) n += Items(p.Laps).size();
  return n;
}

bool HasLaps(const Places& places) {
  return AnyPlace(places, [](const Place& p) { return !Items(p.Laps).empty(); });
}
bool HasRacePositions(const Places& places) {
  // Only -1 means unknown, so a lap left at the default 0 counts as having a position.
  return AnyLap(places, [](const Lap& l) { return l.RacePositionOnLap != -1; });
}

// ---- Collisions ----

namespace {
template <typename Pred>
bool AnyCollision(const Collisions& c, Pred pred) {
  const auto& v = Items(c);
  return std::any_of(v.begin(), v.end(), pred);
}
}  // namespace

bool HaveLapData(const Collisions& c) {
  // As with lap positions, the default 0 counts as known, so a source without lap data must set
  // -1.
  return AnyCollision(c, [](const Collision& x) { return x.Lap != -1; });
}
bool HaveDamageData(const Collisions& c) {
  return AnyCollision(c, [](const Collision& x) { return x.CausedDamage; });
}
bool HaveColliderData(const Collisions& c) {
  return AnyCollision(c, [](const Collision& x) { return !x.Collider.empty(); });
}
bool HaveOtherDriverData(const Collisions& c) {
  // False when all the contacts were with the environment, which leaves the other GUID empty.
  return AnyCollision(c, [](const Collision& x) { return !x.OtherDriverGUID.empty(); });
}

// Each of these pairs with an ORVALO_RECORD_EXTERN in the header, so a record type added or
// removed there needs the same change here.
ORVALO_RECORD_DEFINE(Model);
ORVALO_RECORD_DEFINE(File);
ORVALO_RECORD_DEFINE(Penalty);
ORVALO_RECORD_DEFINE(PlaceDriver);
ORVALO_RECORD_DEFINE(Sector);
ORVALO_RECORD_DEFINE(Lap);
ORVALO_RECORD_DEFINE(Place);
ORVALO_RECORD_DEFINE(WorldCoordinate);
ORVALO_RECORD_DEFINE(RelativeCoordinate);
ORVALO_RECORD_DEFINE(NormalCoordinate);
ORVALO_RECORD_DEFINE(Collision);
ORVALO_RECORD_DEFINE(PlacesByClass);
ORVALO_RECORD_DEFINE(SessionResult);

}  // namespace orvalo::results
