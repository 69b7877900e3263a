/*
 * Turns SQLite column values into typed values, with the current row supplied by the statement.
 * EachRow drives the stepping, and its callback is where the column readers are meant to run.
 * Booleans and times check the column's storage type before reading and return an error on a
 * mismatch, while text and the plain integers of ScanFile are read without such a check.
 */
#include "pkg/results/scan.h"

#include "libs/core/time_text.h"

namespace orvalo::results {

const Error ErrBadInt64 = Error::New("bad int64 type assertion");

namespace {
std::string_view TypeName(sqlite::ValueType t) {
  switch (t) {
    case sqlite::ValueType::kInteger: return "integer";
    case sqlite::ValueType::kFloat: return "real";
    case sqlite::ValueType::kText: return "text";
    case sqlite::ValueType::kBlob: return "blob";
    case sqlite::ValueType::kNull: return "NULL";
  }
  return "?";
}
}  // namespace

// Returns the bare ErrBadInt64, without the column name; NULL and text fail here rather than
// reading as false.
Expected<bool> ScanBool(const sqlite::Statement& st, int col) {
  if (st.Type(col) != sqlite::ValueType::kInteger) return Unexpected(ErrBadInt64);
  return st.Int(col) == 1;
}

Expected<bool> ScanBoolean(const sqlite::Statement& st, int col) {
  // Stricter than ScanBool: a stored 2 is an error that quotes the number, and a non-integer is
  // reported by its type name.
  if (st.Type(col) == sqlite::ValueType::kInteger && (st.Int(col) == 0 || st.Int(col) == 1)) return st.Int(col) == 1;
  return Unexpected(Error::Format("results: column {} holds {}, not a boolean", st.ColumnName(col),
                                  st.Type(col) == sqlite::ValueType::kInteger ? std::to_string(st.Int(col))
                                                                              : std::string(TypeName(st.Type(col)))));
}

Expected<Time> ScanTime(const sqlite::Statement& st, int col) {
  if (st.Type(col) != sqlite::ValueType::kText) {
    return Unexpected(ErrBadTime.Wrapf("results: column {} holds {}, not a time", st.ColumnName(col),
                                       TypeName(st.Type(col))));
  }
  auto t = ParseDatabaseTime(st.Text(col));
  // Keeps the parser's error and adds the column name to it.
  if (!t) return Unexpected(t.error().Wrapf("results: column {}", st.ColumnName(col)));
  return t;
}

std::string ScanText(const sqlite::Statement& st, int col) { return std::string(st.Text(col)); }

Status EachRow(sqlite::Statement& st, const std::function<Status()>& read) {
  while (true) {
    // Step has three outcomes: an error, false at the end of the rows, or true with a row ready to
    // read.
    auto row = st.Step();
    if (!row) return Unexpected(row.error());
    if (!*row) return Ok();
    ORVALO_TRY(read());
  }
}

// Depends on the column order of the query. Only the date can make it fail, and fields without a
// column here, such as PresetID and DriverNames, keep their defaults.
Expected<File> ScanFile(const sqlite::Statement& st) {
  File f;
  f.IDx = st.Int(0);
  // The number is cast unchecked, so an unknown type survives and later gets an empty Name and
  // Key.
  f.Type = static_cast<SessionType>(st.Int(1));
  auto date = ScanTime(st, 2);
  if (!date) return Unexpected(date.error());
  f.Date = *date;
  f.ServerID = static_cast<int>(st.Int(3));
  f.TrackID = ScanText(st, 4);
  f.TrackLayoutID = ScanText(st, 5);
  f.ChampionshipID = ScanText(st, 6);
  f.OriginalFileName = ScanText(st, 7);
  return f;
}

}  // namespace orvalo::results
