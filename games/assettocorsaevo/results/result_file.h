#pragma once
// The dedicated server's result files: one JSON object per finished session in
// the server's "results" folder. The manager reads the parts it imports into
// typed records and keeps the file's own document, so that a stamp written back
// loses nothing the game wrote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "pkg/results/session_result.h"

namespace orvalo::assettocorsaevo::results {

// JSON that ends before its value is complete: a file the game is still writing.
extern const Error ErrUnexpectedEnd;  // "assettocorsaevo: unexpected end of JSON input"
extern const Error ErrBadResultFile;  // "assettocorsaevo: result file does not decode"

struct ABIdentifier {
  std::string A, B;
  bool operator==(const ABIdentifier&) const = default;
  bool operator<(const ABIdentifier& o) const { return A < o.A || (A == o.A && B < o.B); }
};

struct Driver {
  ABIdentifier GUID;
  std::string FirstName, LastName, Nickname, PlayerID, Nation;
  // "First Last", or the first name alone.
  std::string FullName() const { return LastName.empty() ? FirstName : FirstName + " " + LastName; }
};

struct Car {
  ABIdentifier CarID;
  std::string ModelDisplayName;
  int64_t RaceNumber = 0;
};

struct Lap {
  ABIdentifier CarKey, DriverKey;
  int64_t Time = 0;  // milliseconds
  std::vector<int64_t> Split;
  int64_t Flags = 0;
  bool Valid() const { return (Flags & 2) != 0; }
  bool Pitted() const { return (Flags & 128) != 0; }
};

struct Coordinate {
  double X = 0, Y = 0, Z = 0;
};

struct Collision {
  double ServerTimestamp = 0;  // milliseconds since the server process started
  ABIdentifier CarID;
  std::string Collider;
  bool HasDamage = false;
  double RelativeImpactKmh = 0;
  Coordinate WorldPos, RelPos, Normal;
};

// A result file: the typed parts the import reads, and the text it was read from.
struct Result {
  std::string SessionType;
  std::string TrackName, TrackLayoutName;
  std::vector<Driver> Drivers;
  std::vector<Lap> Laps;
  std::vector<Collision> Collisions;
  std::vector<Car> Cars;
  Time ServerStartTime;  // the manager's stamp; zero when absent

  std::string Text;  // a rewrite keeps every key of it, in its order
};

// Reads a file's text. ErrUnexpectedEnd for JSON cut at its end, ErrBadResultFile
// (wrapped with the cause) for anything else that is not a result object.
Expected<Result> ParseResult(std::string_view text);

// The file's document with the stamp set ("gridwarden" appended when new), as one
// compact line with "<", ">" and "&" escaped and a line feed.
std::string StampedText(const Result& r, const Time& server_start_time);

// Writes text over path through a temporary file in temp_dir (on the same file
// system, outside any watched folder), synced and renamed into place; an existing
// file keeps its mode, a new one gets 0666 before the umask.
Status WriteFileAtomically(const std::string& path, const std::string& temp_dir, const std::string& text);

// The date and time in a result file's name ("<kind>_20250301_184512_<rest>"),
// in UTC; nullopt when it does not read.
std::optional<Time> ResultFileDate(std::string_view file_name);
// The same, the current time when it does not read.
Time GetResultDate(std::string_view file_name);

// The file as the result model's session, places ordered and numbered.
orvalo::results::SessionResult SessionResultFromResult(const Result& r, const std::string& file_name, int server_id,
                                                       const std::string& preset_id);

}  // namespace orvalo::assettocorsaevo::results
