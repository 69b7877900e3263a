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

Expected<bool> ScanBool(const sqlite::Statement& st, int col) {
  if (st.Type(col) != sqlite::ValueType::kInteger) return Unexpected(ErrBadInt64);
  return st.Int(col) == 1;
}

Expected<bool> ScanBoolean(const sqlite::Statement& st, int col) {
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
  if (!t) return Unexpected(t.error().Wrapf("results: column {}", st.ColumnName(col)));
  return t;
}

std::string ScanText(const sqlite::Statement& st, int col) { return std::string(st.Text(col)); }

Status EachRow(sqlite::Statement& st, const std::function<Status()>& read) {
  while (true) {
    auto row = st.Step();
    if (!row) return Unexpected(row.error());
    if (!*row) return Ok();
    ORVALO_TRY(read());
  }
}

}  // namespace orvalo::results
