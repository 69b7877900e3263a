#pragma once
// The query syntax of the search box read into a Xapian query.

#include <xapian.h>

#include <string_view>
#include <utility>

namespace orvalo::search {

// Words expanded from one wildcard, at most.
inline constexpr size_t kMaxWildcardTerms = 1000;

// Any text reads; one that holds no word matches nothing.
Xapian::Query ParseQuery(const Xapian::Database& db, std::string_view text);

// The slot and direction of a default sort such as "-Updated".
std::pair<Xapian::valueno, bool> SortSlot(std::string_view default_sort);

}  // namespace orvalo::search
