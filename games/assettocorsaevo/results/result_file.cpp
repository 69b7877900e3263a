/*
 * Reads a result file's JSON into a Result and turns a Result into the SessionResult of the shared
 * model. ParseResult runs a Reader over the text, which fills the Result as the parser's events
 * arrive, and keeps the text in the Result so that StampedText can write the same document back
 * with a server start time. WriteFileAtomically replaces a file on disk in one step.
 * SessionResultFromResult takes the session date from the file name and the collision times from
 * the stamp, then builds the places from the laps and sorts them.
 */
#include "games/assettocorsaevo/results/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/apiutil/apiutil.h"

namespace orvalo::assettocorsaevo::results {

namespace model = orvalo::results;
// The reader's value types; only a rewrite builds a document, in the file's own order.
using Json = nlohmann::json;

// Kept apart from ErrBadResultFile so that a caller can tell text that stops too soon from text
// that is wrong.
const Error ErrUnexpectedEnd = Error::New("assettocorsaevo: unexpected end of JSON input");
const Error ErrBadResultFile = Error::New("assettocorsaevo: result file does not decode");

namespace {

// The file is read in one pass through nlohmann's event parser, straight into
// the typed parts: a result file has hundreds of laps, and a document of them
// costs more to build and free than the import costs to store. The rules are
// those of reading a document: an absent or null key reads as the default, a
// value of another type is an error, an object where none is expected (a list
// element, an identifier, a coordinate, the stamp) has no keys to read, and of
// a key given twice the last counts.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  // The result must stay where it is while the reader runs: slots and frames hold raw pointers
  // into its fields.
  explicit Reader(Result& r) : r_(r) {}

  // The scalar events all pass through Scalar, so the rules for null and for wrong types stand in
  // one place.
  bool null() override { return Scalar(Sc{Sc::kNull}); }
  bool boolean(bool v) override {
    Sc s{Sc::kBool};
    s.b = v;
    return Scalar(s);
  }
  bool number_integer(number_integer_t v) override {
    Sc s{Sc::kInt};
    s.i = v;
    return Scalar(s);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Sc s{Sc::kUint};
    s.u = v;
    return Scalar(s);
  }
  bool number_float(number_float_t v, const string_t&) override {
    Sc s{Sc::kFloat};
    s.f = v;
    return Scalar(s);
  }
  bool string(string_t& v) override {
    Sc s{Sc::kString};
    // Borrowed from the parser for the length of this call; Scalar copies the text.
    s.s = &v;
    return Scalar(s);
  }
  bool binary(binary_t&) override { return Scalar(Sc{Sc::kNull}); }  // JSON text has none

  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  // A key only chooses where the next value goes; Scalar or Open then picks the slot up through
  // Take. An unknown key leaves the slot empty, and its value is passed over whatever it holds.
  // The casts rely on Open having set a frame's kind and its target together.
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    slot_ = Slot{};
    switch (f.t) {
      case Frame::kRoot: RootKey(k); break;
      case Frame::kDriver: DriverKey(k, *static_cast<Driver*>(f.target)); break;
      case Frame::kLap: LapKey(k, *static_cast<Lap*>(f.target)); break;
      case Frame::kCollision: CollisionKey(k, *static_cast<Collision*>(f.target)); break;
      case Frame::kCar: CarKey(k, *static_cast<Car*>(f.target)); break;
      case Frame::kID: {
        auto& id = *static_cast<ABIdentifier*>(f.target);
        if (k == "a") slot_ = {Slot::kString, &id.A};
        if (k == "b") slot_ = {Slot::kString, &id.B};
        break;
      }
      case Frame::kCoordinate: {
        auto& c = *static_cast<Coordinate*>(f.target);
        if (k == "x") slot_ = {Slot::kDouble, &c.X};
        if (k == "y") slot_ = {Slot::kDouble, &c.Y};
        if (k == "z") slot_ = {Slot::kDouble, &c.Z};
        break;
      }
      case Frame::kStamp:
        if (k == "server_start_time") slot_ = {Slot::kString, &stamp};
        break;
      default: break;
    }
    // The value given last counts, and so do only its errors.
    if (slot_.target && !errors_.empty()) {
      // For {"laps":[{"time":"x"}],"laps":[]} the error carries the pairs (root, Laps), (list,
      // first lap) and (lap, Time). The second "laps" key yields (root, Laps) again, so the error
      // goes together with the list it was in.
      const Scope here{f.serial, slot_.target};
      std::erase_if(errors_, [&](const Failure& e) {
        return std::find(e.scopes.begin(), e.scopes.end(), here) != e.scopes.end();
      });
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // A number too large for a double comes as another kind of error, not at the end.
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) parse_byte = pe->byte;
    parse_message = ex.what();
    // Returning false stops the parser and makes sax_parse return false.
    return false;
  }

  // Stays false for a document that is a bare number, string or null, since Open never runs for
  // it.
  bool root_is_object = false;
  size_t parse_byte = 0;
  std::string parse_message;
  std::string stamp;
  // The first error in the text that a later value did not replace.
  std::optional<std::string> Error() const {
    // Errors are appended in the order of the text, and erasing keeps that order, so the front one
    // is the earliest left.
    if (errors_.empty()) return std::nullopt;
    return errors_.front().message;
  }

 private:
  // t says which of the other fields holds the value; for null none does.
  struct Sc {
    enum T { kNull, kBool, kInt, kUint, kFloat, kString } t;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    const std::string* s = nullptr;
    // The three number kinds share one name, as JSON itself knows only one kind of number.
    const char* Name() const {
      switch (t) {
        case kNull: return "null";
        case kBool: return "boolean";
        case kString: return "string";
        default: return "number";
      }
    }
  };
  // Where the next value goes.
  struct Slot {
    enum T { kSkip, kString, kInt, kDouble, kBool, kList, kElement, kID, kCoordinate, kSplit, kStamp } t = kSkip;
    void* target = nullptr;
    int list = 0;  // kList, kElement: which one
    const char* name = "";
  };
  struct Frame {
    enum T { kRoot, kSkip, kList, kDriver, kLap, kCollision, kCar, kID, kCoordinate, kSplit, kStamp } t;
    void* target = nullptr;  // the value it fills
    int list = 0;
    // An address alone cannot name a value: once a list is cleared or grows, another element may
    // lie at the same place. The serial is never used twice within one reader.
    uint64_t serial = 0;  // names the frame among all opened
  };
  // A value inside an open container: the key's target in that frame.
  struct Scope {
    // The target is only compared, never followed, so it may point to an element that has since
    // moved or gone.
    uint64_t frame;
    const void* target;
    bool operator==(const Scope&) const = default;
  };
  struct Failure {
    std::vector<Scope> scopes;  // from the document down to the value that failed
    std::string message;
  };
  // A list is named by the frame kind of its elements, which lets Open cast the number straight to
  // Frame::T.
  enum { kDrivers = Frame::kDriver, kLaps = Frame::kLap, kCollisions = Frame::kCollision, kCars = Frame::kCar };

  void RootKey(const std::string& k) {
    // The fields go into the result, except the stamp, which goes into the reader's own string
    // because ParseResult still has to parse it as a time.
    if (k == "session_type") slot_ = {Slot::kString, &r_.SessionType};
    else if (k == "track_name") slot_ = {Slot::kString, &r_.TrackName};
    else if (k == "track_layout_name") slot_ = {Slot::kString, &r_.TrackLayoutName};
    else if (k == "drivers") slot_ = {Slot::kList, &r_.Drivers, kDrivers, "drivers"};
    else if (k == "laps") slot_ = {Slot::kList, &r_.Laps, kLaps, "laps"};
    else if (k == "collisions") slot_ = {Slot::kList, &r_.Collisions, kCollisions, "collisions"};
    else if (k == "cars") slot_ = {Slot::kList, &r_.Cars, kCars, "cars"};
    else if (k == "gridwarden") slot_ = {Slot::kStamp, &stamp};
  }
  void DriverKey(const std::string& k, Driver& d) {
    if (k == "guid") slot_ = {Slot::kID, &d.GUID};
    else if (k == "first_name") slot_ = {Slot::kString, &d.FirstName};
    else if (k == "last_name") slot_ = {Slot::kString, &d.LastName};
    else if (k == "nickname") slot_ = {Slot::kString, &d.Nickname};
    else if (k == "player_id") slot_ = {Slot::kString, &d.PlayerID};
    else if (k == "nation") slot_ = {Slot::kString, &d.Nation};
  }
  void LapKey(const std::string& k, Lap& l) {
    if (k == "car_key") slot_ = {Slot::kID, &l.CarKey};
    else if (k == "driver_key") slot_ = {Slot::kID, &l.DriverKey};
    else if (k == "time") slot_ = {Slot::kInt, &l.Time};
    else if (k == "split") slot_ = {Slot::kSplit, &l.Split};
    else if (k == "flags") slot_ = {Slot::kInt, &l.Flags};
  }
  void CollisionKey(const std::string& k, Collision& c) {
    if (k == "server_timestamp") slot_ = {Slot::kDouble, &c.ServerTimestamp};
    else if (k == "car_id") slot_ = {Slot::kID, &c.CarID};
    else if (k == "collider") slot_ = {Slot::kString, &c.Collider};
    else if (k == "has_damage") slot_ = {Slot::kBool, &c.HasDamage};
    else if (k == "relative_impact_kmh") slot_ = {Slot::kDouble, &c.RelativeImpactKmh};
    else if (k == "world_pos") slot_ = {Slot::kCoordinate, &c.WorldPos};
    else if (k == "rel_pos") slot_ = {Slot::kCoordinate, &c.RelPos};
    else if (k == "normal") slot_ = {Slot::kCoordinate, &c.Normal};
  }
  void CarKey(const std::string& k, Car& c) {
    if (k == "car_id") slot_ = {Slot::kID, &c.CarID};
    else if (k == "model_displayname") slot_ = {Slot::kString, &c.ModelDisplayName};
    else if (k == "race_number") slot_ = {Slot::kInt, &c.RaceNumber};
  }

  // Records the error and lets the parsing go on, because the same key may come again with a good
  // value.
  void Fail(const void* field, std::string message) {
    Failure f{{}, "[json.exception.type_error.302] " + std::move(message)};
    // Pairs each open frame with the value opened inside it, from the root inwards; the last pair,
    // added below, names the failed field itself.
    for (size_t i = 1; i < frames_.size(); i++) f.scopes.push_back({frames_[i - 1].serial, frames_[i].target});
    f.scopes.push_back({frames_.back().serial, field});
    errors_.push_back(std::move(f));
  }
  void Mismatch(const void* field, const char* want, const char* got) {
    Fail(field, fmt::format("type must be {}, but is {}", want, got));
  }

  // The slot the next value goes to: a key's, or the next element of a list.
  Slot Take() {
    if (frames_.empty()) return {};
    Frame& f = frames_.back();
    // Growing a list may move its earlier elements. That is harmless to the frames, since an
    // element's frame has closed before the next element is made.
    if (f.t == Frame::kList) return Element(f);
    if (f.t == Frame::kSplit) {
      // Appends a zero first and hands out its address; Scalar then writes the number there.
      return {Slot::kInt, &static_cast<std::vector<int64_t>*>(f.target)->emplace_back()};
    }
    // The slot is emptied as it is taken, so one key serves exactly one value.
    Slot s = slot_;
    slot_ = Slot{};
    return s;
  }
  // A new element of the list: filled from an object, else left as it is made.
  Slot Element(Frame& f) {
    Slot s{Slot::kSkip};
    switch (f.list) {
      case kDrivers: s.target = &static_cast<std::vector<Driver>*>(f.target)->emplace_back(); break;
      case kLaps: s.target = &static_cast<std::vector<Lap>*>(f.target)->emplace_back(); break;
      case kCollisions: s.target = &static_cast<std::vector<Collision>*>(f.target)->emplace_back(); break;
      case kCars: s.target = &static_cast<std::vector<Car>*>(f.target)->emplace_back(); break;
    }
    s.t = Slot::kElement;
    s.list = f.list;
    return s;
  }

  void ClearList(const Slot& s) {
    switch (s.list) {
      case kDrivers: static_cast<std::vector<Driver>*>(s.target)->clear(); break;
      case kLaps: static_cast<std::vector<Lap>*>(s.target)->clear(); break;
      case kCollisions: static_cast<std::vector<Collision>*>(s.target)->clear(); break;
      case kCars: static_cast<std::vector<Car>*>(s.target)->clear(); break;
    }
  }
  // A value that holds no keys read here resets what it replaces.
  void Reset(const Slot& s) {
    switch (s.t) {
      case Slot::kString: static_cast<std::string*>(s.target)->clear(); break;
      case Slot::kInt: *static_cast<int64_t*>(s.target) = 0; break;
      case Slot::kDouble: *static_cast<double*>(s.target) = 0; break;
      case Slot::kBool: *static_cast<bool*>(s.target) = false; break;
      case Slot::kList: ClearList(s); break;
      // Without the reset, an identifier given twice, first with only "a" and then with only "b",
      // would end up as a mix of both.
      case Slot::kID: *static_cast<ABIdentifier*>(s.target) = {}; break;
      case Slot::kCoordinate: *static_cast<Coordinate*>(s.target) = {}; break;
      case Slot::kSplit: static_cast<std::vector<int64_t>*>(s.target)->clear(); break;
      case Slot::kStamp: static_cast<std::string*>(s.target)->clear(); break;
      default: break;
    }
  }

  bool Scalar(const Sc& v) {
    if (frames_.empty()) return true;  // a document that is not an object
    if (frames_.back().t == Frame::kSkip) return true;
    // Inside a list, Take has already appended an element by the time it returns, even if the
    // value then turns out to be of the wrong type.
    Slot s = Take();
    if (!s.target) return true;
    const bool null = v.t == Sc::kNull;
    switch (s.t) {
      case Slot::kString:
        if (null) return Reset(s), true;
        if (v.t != Sc::kString) return Mismatch(s.target, "string", v.Name()), true;
        *static_cast<std::string*>(s.target) = *v.s;
        return true;
      case Slot::kInt: {
        auto& out = *static_cast<int64_t*>(s.target);
        // A null inside a list of numbers is a value of the wrong type, not an absent one.
        if (null && frames_.back().t != Frame::kSplit) return Reset(s), true;
        if (v.t == Sc::kInt) out = v.i;
        else if (v.t == Sc::kUint) out = static_cast<int64_t>(v.u);
        else if (v.t == Sc::kFloat) out = static_cast<int64_t>(v.f);
        else Mismatch(s.target, "number", v.Name());
        return true;
      }
      case Slot::kDouble: {
        auto& out = *static_cast<double*>(s.target);
        if (null) return Reset(s), true;
        if (v.t == Sc::kInt) out = static_cast<double>(v.i);
        else if (v.t == Sc::kUint) out = static_cast<double>(v.u);
        else if (v.t == Sc::kFloat) out = v.f;
        else Mismatch(s.target, "number", v.Name());
        return true;
      }
      case Slot::kBool:
        if (null) return Reset(s), true;
        if (v.t != Sc::kBool) return Mismatch(s.target, "boolean", v.Name()), true;
        *static_cast<bool*>(s.target) = v.b;
        return true;
      case Slot::kElement: return true;
      case Slot::kList:
        // Emptied in either case: a null list counts as an empty one, while any other scalar is an
        // error as well.
        Reset(s);
        if (!null) Fail(s.target, fmt::format("{} is not a list", s.name));
        return true;
      case Slot::kSplit:
        Reset(s);
        if (!null) Mismatch(s.target, "array", v.Name());
        return true;
      default:  // identifiers, coordinates and the stamp: no keys to read
        Reset(s);
        return true;
    }
  }

  bool Open(bool object) {
    if (frames_.empty()) {
      // A root array gets a skipping frame, so nothing in it is read; ParseResult turns the
      // document down afterwards.
      root_is_object = object;
      frames_.push_back({object ? Frame::kRoot : Frame::kSkip, nullptr, 0, ++serial_});
      return true;
    }
    if (frames_.back().t == Frame::kSkip) {
      // Containers inside a skipped one still get a frame, because Close pops one for each end
      // event.
      frames_.push_back({Frame::kSkip, nullptr, 0, ++serial_});
      return true;
    }
    Slot s = Take();
    const char* got = object ? "object" : "array";
    // Skipping is the default. Only a container of the kind that the slot expects changes it
    // below; after an unknown key or a wrong type everything inside is passed over.
    Frame f{Frame::kSkip, s.target, s.list, ++serial_};
    if (s.target) {
      switch (s.t) {
        case Slot::kString: Mismatch(s.target, "string", got); break;
        case Slot::kInt: Mismatch(s.target, "number", got); break;
        case Slot::kDouble: Mismatch(s.target, "number", got); break;
        case Slot::kBool: Mismatch(s.target, "boolean", got); break;
        case Slot::kElement:
          // An array in place of an element is skipped, and the element keeps its defaults.
          if (object) f.t = static_cast<Frame::T>(s.list);
          break;
        case Slot::kList:
          Reset(s);
          if (object) Fail(s.target, fmt::format("{} is not a list", s.name));
          else f.t = Frame::kList;
          break;
        case Slot::kSplit:
          Reset(s);
          if (object) Mismatch(s.target, "array", got);
          else f.t = Frame::kSplit;
          break;
        case Slot::kID:
          Reset(s);
          // An array here is not an error: it resets the identifier and is skipped, as a scalar in
          // its place would be.
          if (object) f.t = Frame::kID;
          break;
        case Slot::kCoordinate:
          Reset(s);
          if (object) f.t = Frame::kCoordinate;
          break;
        case Slot::kStamp:
          Reset(s);
          if (object) f.t = Frame::kStamp;
          break;
        default: break;
      }
    }
    frames_.push_back(f);
    return true;
  }

  bool Close() {
    // Open pushes exactly one frame on each of its paths, so this pop always has its counterpart.
    frames_.pop_back();
    slot_ = Slot{};
    return true;
  }

  Result& r_;
  std::vector<Frame> frames_;
  uint64_t serial_ = 0;
  Slot slot_;
  std::vector<Failure> errors_;
};

// nlohmann counts the end of the text as one more character read: an error there means the text was cut.
bool CutAtEnd(size_t byte, size_t size) { return byte > size; }

}  // namespace

Expected<Result> ParseResult(std::string_view text) {
  Result r;
  Reader reader(r);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    // A text of 10 characters that is cut short fails at byte 11, while a bad character inside it
    // fails at 10 or before. Empty text fails at byte 1 and so counts as cut too.
    if (CutAtEnd(reader.parse_byte, text.size())) return Unexpected(ErrUnexpectedEnd);
    return Unexpected(ErrBadResultFile.Wrap(reader.parse_message));
  }
  if (!reader.root_is_object) return Unexpected(ErrBadResultFile.Wrap("not an object"));
  // Type errors can be judged only now, after the whole text, since a later key may have withdrawn
  // them.
  if (auto e = reader.Error()) return Unexpected(ErrBadResultFile.Wrap(*e));
  // An absent, null or empty stamp is no error; ServerStartTime then keeps its default.
  if (!reader.stamp.empty()) {
    auto t = ParseRFC3339(reader.stamp);
    if (!t) return Unexpected(ErrBadResultFile.Wrap("server_start_time: " + t.error().Message()));
    r.ServerStartTime = *t;
  }
  // StampedText builds on this text, so keys that the reader passes over are not lost in a
  // rewrite.
  r.Text = std::string(text);
  return r;
}

std::string StampedText(const Result& r, const Time& server_start_time) {
  // The ordered document keeps the keys in the order of the file. The parse throws on malformed
  // text, so Text has to be what ParseResult accepted, or empty, which starts a new document.
  auto doc = r.Text.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(r.Text);
  auto& stamp = doc["gridwarden"];
  // An absent key has just been created as null by the lookup. An object that is already there is
  // kept with its other keys.
  if (!stamp.is_object()) stamp = nlohmann::ordered_json::object();
  stamp["server_start_time"] = server_start_time.RFC3339Nano();
  return apiutil::EncodeJSONLine(doc);
}

// temp_dir has to be on the same file system as path, because rename cannot move a file from one
// to another.
Status WriteFileAtomically(const std::string& path, const std::string& temp_dir, const std::string& text) {
  auto fail = [](const char* what, const std::string& p) {
    return Unexpected(Error::Format("assettocorsaevo: {} {}: {}", what, p, std::strerror(errno)));
  };
  mode_t mode = 0666;
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  // A file that is being replaced keeps its permissions; without this it would get the private
  // ones that mkstemp gives.
  if (existed) mode = st.st_mode & 07777;
  std::string tmp = (std::filesystem::path(temp_dir) / ".result-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters in place, so from here on tmp holds the
  // real name.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("create", tmp);
  auto undo = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  if (!existed) {
    // The umask can be read only by setting it, so it is set and put back at once. A mask of 022
    // turns 0666 into 0644, as for any newly created file.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    // The message is built before undo, since close and unlink may overwrite errno.
    auto err = fail("chmod", tmp);
    undo();
    return err;
  }
  size_t off = 0;
  // One write may take fewer bytes than asked for, so the loop goes on from off; a call
  // interrupted by a signal is repeated without moving on.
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
  // The content is synced before the rename. Otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (::fsync(fd) != 0) {
    auto err = fail("sync", tmp);
    undo();
    return err;
  }
  ::close(fd);
  // The rename swaps the file in one step: a reader sees either the old text or the whole new one.
  // The descriptor is closed by now, so a failure only has to remove the temporary file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail("rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  // Syncing the folder makes the rename itself last through a crash. Failures here are ignored, as
  // the new file is already in place.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// Drops the first and the last part between underscores and reads the rest as the date.
// "Race_20250301_184512_x.json" leaves "20250301_184512"; without the last part,
// "Race_20250301_184512.json" leaves only "20250301" and has no date.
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
  // Only digits may remain, so stoi below can neither throw nor read a sign or a space.
  for (size_t i = 0; i < mid.size(); ++i) {
    if (i != 8 && (mid[i] < '0' || mid[i] > '9')) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(mid.substr(at, len)); };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  // February has 29 days here and the leap year is tested separately: 20240229 passes, 20250229
  // does not.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      s > 59) {
    return std::nullopt;
  }
  return Time::Date(y, mo, d, h, mi, s, 0, Location::UTC());
}

// A name without a date gives the current time, so two calls for the same file then differ.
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
  // A name that matches none of the four exactly, case included, gives -1 instead of an error.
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
  // The model knows a driver by the player ID. The file's own GUID serves only to join its laps to
  // its drivers.
  pd.GUID = d.PlayerID;
  pd.IsPlayer = true;
  pd.Name = d.FullName();
  model::Fill(p.Drivers).push_back(std::move(pd));
  // Provisional: SessionResultFromResult numbers the places again after sorting.
  p.Position = static_cast<int64_t>(places_so_far) + 1;
  return p;
}

// The first valid lap of the smallest time, if any.
const model::Lap* BestValidLap(const model::Place& p) {
  // Points into the laps of p, so it holds only as long as they are unchanged. The strict
  // comparison keeps the earlier of two equal laps.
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
    // Overwritten with every lap, so the last one decides: a car driven by A, A and then B counts
    // for B.
    driver_of[l.CarKey] = l.DriverKey;
  }
  auto& places = model::Fill(out.Places);
  auto& collisions = model::Fill(out.Collisions);
  Time start = r.ServerStartTime.UTC();
  for (const auto& car_key : cars) {
    const ABIdentifier& driver_key = driver_of[car_key];
    const Driver* driver = FindDriver(r, driver_key);
    // A car whose driver is not in the file gets no place, but its collisions are still taken over
    // below, without a driver GUID.
    if (driver != nullptr) {
      // Stays at its defaults if the file does not list the car.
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
        // Laps that another driver did in the same car are left out, so the lap count and the
        // total time are those of this driver alone.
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
          // Sectors are marked valid even within an invalid lap; only the lap's own flag tells.
          s.Valid = true;
          sectors.push_back(s);
        }
        // Invalid laps count toward the total time as well.
        p.TotalRaceTime += l.Time;
        laps.push_back(std::move(l));
      }
      places.push_back(std::move(p));
    }
    for (const auto& fc : r.Collisions) {
      if (!(fc.CarID == car_key)) continue;
      model::Collision c;
      c.Magnitude = fc.RelativeImpactKmh;
      // The timestamp counts milliseconds from the server's start, with the fraction cut off:
      // 90500.7 is 90.5 seconds after start.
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
    // places grows during this loop, so of two drivers with the same player ID only the first can
    // be added.
    bool placed = std::any_of(places.begin(), places.end(), [&](const model::Place& p) {
      const auto& ds = model::Items(p.Drivers);
      return std::any_of(ds.begin(), ds.end(), [&](const model::PlaceDriver& pd) { return pd.GUID == d.PlayerID; });
    });
    // A driver whose index lies beyond the list of cars gets no place.
    if (placed || j >= r.Cars.size()) continue;
    model::Place p = NewPlace(d, r.Cars[j], places.size());
    model::Fill(p.Laps);
    places.push_back(std::move(p));
  }

  if (r.SessionType == "Race") {
    // More laps come first, and the time decides only between equal counts: 10 laps in 900 seconds
    // beat 9 laps in 800. Full ties keep the order in which the places were added.
    std::stable_sort(places.begin(), places.end(), [](const model::Place& a, const model::Place& b) {
      size_t la = model::Items(a.Laps).size(), lb = model::Items(b.Laps).size();
      if (la != lb) return la > lb;
      return a.TotalRaceTime < b.TotalRaceTime;
    });
  } else {
    std::stable_sort(places.begin(), places.end(), [](const model::Place& a, const model::Place& b) {
      const model::Lap* ba = BestValidLap(a);
      const model::Lap* bb = BestValidLap(b);
      // Places without a valid lap go last. Two of them compare as equal, which keeps the ordering
      // consistent, as the sort requires.
      if (ba == nullptr || bb == nullptr) return ba != nullptr && bb == nullptr;
      return ba->Time < bb->Time;
    });
  }
  for (size_t i = 0; i < places.size(); ++i) places[i].Position = static_cast<int64_t>(i) + 1;
  // The collisions were gathered car by car, so they still have to be put in order of time.
  std::stable_sort(collisions.begin(), collisions.end(),
                   [](const model::Collision& a, const model::Collision& b) { return a.Date < b.Date; });
  return out;
}

}  // namespace orvalo::assettocorsaevo::results
