#pragma once
// Reading column values into result records.

#include <functional>
#include <string>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/sqlite/sqlite.h"

namespace orvalo::results {

extern const Error ErrBadInt64;  // "bad int64 type assertion"

// A Bool column: only an integer reads; exactly 1 is true, any other integer false.
Expected<bool> ScanBool(const sqlite::Statement& st, int col);
// A plain boolean column: the integer 0 or 1.
Expected<bool> ScanBoolean(const sqlite::Statement& st, int col);
// A datetime column: its text in one of the forms of ParseDatabaseTime.
Expected<Time> ScanTime(const sqlite::Statement& st, int col);
// A text column; NULL reads as empty text.
std::string ScanText(const sqlite::Statement& st, int col);
// Steps the query to its end, calling read on each row; stops at its first failure.
Status EachRow(sqlite::Statement& st, const std::function<Status()>& read);

}  // namespace orvalo::results
