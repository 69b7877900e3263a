#include "games/assettocorsaevo/results/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/apiutil/apiutil.h"

namespace orvalo::assettocorsaevo::results {

namespace model = orvalo::results;
// Read through a plain document, which builds and frees faster than the ordered
// one; only a rewrite needs the file's own order.
using Json = nlohmann::json;

const Error ErrUnexpectedEnd = Error::New("assettocorsaevo: unexpected end of JSON input");
const Error ErrBadResultFile = Error::New("assettocorsaevo: result file does not decode");

namespace {

// Absent or null keys read as the default; a value of another type is an error.
template <typename T>
T Get(const Json& j, const char* key, T def = T()) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  return it->template get<T>();
}

const Json& Sub(const Json& j, const char* key) {
  static const Json kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

ABIdentifier ReadID(const Json& j) {
  if (j.is_null()) return {};
  return {Get<std::string>(j, "a"), Get<std::string>(j, "b")};
}

Coordinate ReadCoordinate(const Json& j) {
  if (j.is_null()) return {};
  return {Get<double>(j, "x"), Get<double>(j, "y"), Get<double>(j, "z")};
}

template <typename T, typename F>
std::vector<T> ReadList(const Json& j, const char* key, F read) {
  std::vector<T> out;
  const Json& list = Sub(j, key);
  if (list.is_null()) return out;
  if (!list.is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a list", &list);
  for (const auto& item : list) out.push_back(read(item));
  return out;
}

// nlohmann counts the end of the text as one more character read: an error there means the text was cut.
bool CutAtEnd(const nlohmann::json::parse_error& e, size_t size) { return e.byte > size; }

}  // namespace

Expected<Result> ParseResult(std::string_view text) {
  Result r;
  Json d;
  try {
    d = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (CutAtEnd(e, text.size())) return Unexpected(ErrUnexpectedEnd);
    return Unexpected(ErrBadResultFile.Wrap(e.what()));
  }
  if (!d.is_object()) return Unexpected(ErrBadResultFile.Wrap("not an object"));
  r.Text = std::string(text);
  try {
    r.SessionType = Get<std::string>(d, "session_type");
    r.TrackName = Get<std::string>(d, "track_name");
    r.TrackLayoutName = Get<std::string>(d, "track_layout_name");
    r.Drivers = ReadList<Driver>(d, "drivers", [](const Json& j) {
      return Driver{ReadID(Sub(j, "guid")),        Get<std::string>(j, "first_name"),
                    Get<std::string>(j, "last_name"), Get<std::string>(j, "nickname"),
                    Get<std::string>(j, "player_id"), Get<std::string>(j, "nation")};
    });
    r.Laps = ReadList<Lap>(d, "laps", [](const Json& j) {
      return Lap{ReadID(Sub(j, "car_key")), ReadID(Sub(j, "driver_key")), Get<int64_t>(j, "time"),
                 Get<std::vector<int64_t>>(j, "split"), Get<int64_t>(j, "flags")};
    });
    r.Collisions = ReadList<Collision>(d, "collisions", [](const Json& j) {
      return Collision{Get<double>(j, "server_timestamp"), ReadID(Sub(j, "car_id")),
                       Get<std::string>(j, "collider"),    Get<bool>(j, "has_damage"),
                       Get<double>(j, "relative_impact_kmh"), ReadCoordinate(Sub(j, "world_pos")),
                       ReadCoordinate(Sub(j, "rel_pos")),  ReadCoordinate(Sub(j, "normal"))};
    });
    r.Cars = ReadList<Car>(d, "cars", [](const Json& j) {
      return Car{ReadID(Sub(j, "car_id")), Get<std::string>(j, "model_displayname"), Get<int64_t>(j, "race_number")};
    });
    const Json& stamp = Sub(d, "gridwarden");
    std::string start = stamp.is_object() ? Get<std::string>(stamp, "server_start_time") : "";
    if (!start.empty()) {
      auto t = ParseRFC3339(start);
      if (!t) return Unexpected(ErrBadResultFile.Wrap("server_start_time: " + t.error().Message()));
      r.ServerStartTime = *t;
    }
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(ErrBadResultFile.Wrap(e.what()));
  }
  return r;
}

std::string StampedText(const Result& r, const Time& server_start_time) {
  auto doc = r.Text.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(r.Text);
  auto& stamp = doc["gridwarden"];
  if (!stamp.is_object()) stamp = nlohmann::ordered_json::object();
  stamp["server_start_time"] = server_start_time.RFC3339Nano();
  return apiutil::EncodeJSONLine(doc);
}

Status WriteFileAtomically(const std::string& path, const std::string& temp_dir, const std::string& text) {
  auto fail = [](const char* what, const std::string& p) {
    return Unexpected(Error::Format("assettocorsaevo: {} {}: {}", what, p, std::strerror(errno)));
  };
  mode_t mode = 0666;
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  std::string tmp = (std::filesystem::path(temp_dir) / ".result-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("create", tmp);
  auto undo = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  if (!existed) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    auto err = fail("chmod", tmp);
    undo();
    return err;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fail("write", tmp);
      undo();
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = fail("sync", tmp);
    undo();
    return err;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

std::optional<Time> ResultFileDate(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = name.find('_', start);
    parts.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  std::string mid;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (i > 1) mid += '_';
    mid += parts[i];
  }
  // 20250301_184512
  if (mid.size() != 15 || mid[8] != '_') return std::nullopt;
  for (size_t i = 0; i < mid.size(); ++i) {
    if (i != 8 && (mid[i] < '0' || mid[i] > '9')) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(mid.substr(at, len)); };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      s > 59) {
    return std::nullopt;
  }
  return Time::Date(y, mo, d, h, mi, s, 0, Location::UTC());
}

Time GetResultDate(std::string_view file_name) {
  if (auto t = ResultFileDate(file_name)) return *t;
  return Time::Now().UTC();
}

namespace {

model::SessionType TypeOf(const std::string& s) {
  if (s == "Practice") return model::SessionType::kPractice;
  if (s == "Qualify") return model::SessionType::kQualifying;
  if (s == "Race") return model::SessionType::kRace;
  if (s == "WarmUp") return model::SessionType::kWarmUp;
  return static_cast<model::SessionType>(-1);
}

const Driver* FindDriver(const Result& r, const ABIdentifier& key) {
  for (const auto& d : r.Drivers) {
    if (d.GUID == key) return &d;
  }
  return nullptr;
}

model::Place NewPlace(const Driver& d, const Car& car, size_t places_so_far) {
  model::Place p;
  p.ID = Uuid::NewV4();
  p.CarModelID = car.ModelDisplayName;
  p.CarModel = car.ModelDisplayName;
  p.RaceNumber = car.RaceNumber;
  p.CupCategory = model::CupCategory::kNone;
  model::PlaceDriver pd;
  pd.GUID = d.PlayerID;
  pd.IsPlayer = true;
  pd.Name = d.FullName();
  model::Fill(p.Drivers).push_back(std::move(pd));
  p.Position = static_cast<int64_t>(places_so_far) + 1;
  return p;
}

// The first valid lap of the smallest time, if any.
const model::Lap* BestValidLap(const model::Place& p) {
  const model::Lap* best = nullptr;
  for (const auto& l : model::Items(p.Laps)) {
    if (l.Valid && (best == nullptr || l.Time < best->Time)) best = &l;
  }
  return best;
}

}  // namespace

model::SessionResult SessionResultFromResult(const Result& r, const std::string& file_name, int server_id,
                                             const std::string& preset_id) {
  model::SessionResult out;
  out.Type = TypeOf(r.SessionType);
  out.Date = GetResultDate(file_name);
  out.ServerID = server_id;
  out.TrackID = r.TrackName;
  out.TrackLayoutID = r.TrackLayoutName;
  out.PresetID = preset_id;
  out.OriginalFileName = file_name;
  out.CollisionMagnitudeMetric = "Km/h";

  // Each car counts for the driver of its last lap; cars in the order they first appear.
  std::vector<ABIdentifier> cars;
  std::map<ABIdentifier, ABIdentifier> driver_of;
  for (const auto& l : r.Laps) {
    if (!driver_of.count(l.CarKey)) cars.push_back(l.CarKey);
    driver_of[l.CarKey] = l.DriverKey;
  }
  auto& places = model::Fill(out.Places);
  auto& collisions = model::Fill(out.Collisions);
  Time start = r.ServerStartTime.UTC();
  for (const auto& car_key : cars) {
    const ABIdentifier& driver_key = driver_of[car_key];
    const Driver* driver = FindDriver(r, driver_key);
    if (driver != nullptr) {
      Car car;
      for (const auto& c : r.Cars) {
        if (c.CarID == car_key) {
          car = c;
          break;
        }
      }
      model::Place p = NewPlace(*driver, car, places.size());
      auto& laps = model::Fill(p.Laps);
      for (const auto& fl : r.Laps) {
        if (!(fl.CarKey == car_key) || !(fl.DriverKey == driver_key)) continue;
        model::Lap l;
        l.Time = Duration::Milliseconds(fl.Time);
        l.Valid = fl.Valid();
        l.HasPitted = fl.Pitted();
        l.RacePositionOnLap = -1;
        l.DriverGUID = driver->PlayerID;
        l.DriverName = driver->FullName();
        auto& sectors = model::Fill(l.Sectors);
        for (int64_t ms : fl.Split) {
          model::Sector s;
          s.Time = Duration::Milliseconds(ms);
          s.Valid = true;
          sectors.push_back(s);
        }
        p.TotalRaceTime += l.Time;
        laps.push_back(std::move(l));
      }
      places.push_back(std::move(p));
    }
    for (const auto& fc : r.Collisions) {
      if (!(fc.CarID == car_key)) continue;
      model::Collision c;
      c.Magnitude = fc.RelativeImpactKmh;
      c.Date = start.Add(Duration::Milliseconds(static_cast<int64_t>(fc.ServerTimestamp)));
      c.Lap = -1;
      if (driver != nullptr) c.DriverGUID = driver->PlayerID;
      c.CausedDamage = fc.HasDamage;
      c.Collider = fc.Collider;
      c.World = {fc.WorldPos.X, fc.WorldPos.Y, fc.WorldPos.Z};
      c.Relative = {fc.RelPos.X, fc.RelPos.Y, fc.RelPos.Z};
      c.Normal = {fc.Normal.X, fc.Normal.Y, fc.Normal.Z};
      collisions.push_back(std::move(c));
    }
  }

  // Drivers without a car of their own in the laps: the car at their own index.
  for (size_t j = 0; j < r.Drivers.size(); ++j) {
    const Driver& d = r.Drivers[j];
    bool placed = std::any_of(places.begin(), places.end(), [&](const model::Place& p) {
      const auto& ds = model::Items(p.Drivers);
      return std::any_of(ds.begin(), ds.end(), [&](const model::PlaceDriver& pd) { return pd.GUID == d.PlayerID; });
    });
    if (placed || j >= r.Cars.size()) continue;
    model::Place p = NewPlace(d, r.Cars[j], places.size());
    model::Fill(p.Laps);
    places.push_back(std::move(p));
  }

  if (r.SessionType == "Race") {
    std::stable_sort(places.begin(), places.end(), [](const model::Place& a, const model::Place& b) {
      size_t la = model::Items(a.Laps).size(), lb = model::Items(b.Laps).size();
      if (la != lb) return la > lb;
      return a.TotalRaceTime < b.TotalRaceTime;
    });
  } else {
    std::stable_sort(places.begin(), places.end(), [](const model::Place& a, const model::Place& b) {
      const model::Lap* ba = BestValidLap(a);
      const model::Lap* bb = BestValidLap(b);
      if (ba == nullptr || bb == nullptr) return ba != nullptr && bb == nullptr;
      return ba->Time < bb->Time;
    });
  }
  for (size_t i = 0; i < places.size(); ++i) places[i].Position = static_cast<int64_t>(i) + 1;
  std::stable_sort(collisions.begin(), collisions.end(),
                   [](const model::Collision& a, const model::Collision& b) { return a.Date < b.Date; });
  return out;
}

}  // namespace orvalo::assettocorsaevo::results
