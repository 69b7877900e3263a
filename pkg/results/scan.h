#pragma once
// Reading column values into result records.

#include <functional>
#include <string>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/sqlite/sqlite.h"
#include "pkg/results/session_result.h"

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
// A list entry from columns 0 to 7: id, session_type, date, server_id,
// track_id, track_layout_id, championship_id, original_file_name.
Expected<File> ScanFile(const sqlite::Statement& st);
// Steps the query to its end, calling read on each row; stops at its first failure.
Status EachRow(sqlite::Statement& st, const std::function<Status()>& read);

}  // namespace orvalo::results
