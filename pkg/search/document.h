#pragma once
// How a record becomes a document, and the terms and value slots that queries
// and sorting name.

#include <xapian.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/record/record.h"

namespace orvalo::search {

// Case-folded words of a text: runs of letters and digits (any non-ASCII
// character counts as a letter). keep_star keeps "*" inside words.
std::vector<std::string> Words(std::string_view text, bool keep_star = false);

// The term prefix of a field: its dotted name is matched in any case.
std::string FieldPrefix(std::string_view field);

// The value slot of a time field, kept for sorting.
Xapian::valueno TimeSlot(std::string_view field);

// Every stored field of the record under its dotted name: text as words (bare
// and under the field), booleans as T or F of their field, times in their slot
// as well, lists per element.
Xapian::Document BuildDocument(const record::Any& rec);

}  // namespace orvalo::search
