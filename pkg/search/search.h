#pragma once
// A named full-text index of records, filled from a data source, answering
// paged searches; and the process-wide registry of every index that was opened,
// so that all of them can be rebuilt at once.
//
// NewSearchIndex gives an index on disk. A document is its record flattened:
// every field under its dotted name (the JSON key where there is one); text as
// case-folded words, once bare and once under the field; booleans as the terms
// T and F of their field; times as sortable values; lists per element.
//
// The query syntax: blank-separated words, optional unless "+" requires or "-"
// excludes them (with no required word, at least one optional word must
// match); field:word limits a word to one field (dotted names, any case); "*"
// in a word matches any characters. Any text parses: a stray sign or colon is
// read as part of a plain word.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"

namespace orvalo::search {

// A document: its ID and the whole record it is made from.
struct IndexableItem {
  std::string ID;
  record::Any Record;
};

enum class ChangeOp { kCreate, kWrite, kRemove };

class IndexableDataSource {
 public:
  virtual ~IndexableDataSource() = default;
  // Every item that belongs in the index.
  virtual Expected<std::vector<IndexableItem>> ListIndexableItems() = 0;
  // A file of a watched folder was created, written or removed.
  virtual Status WatcherCaughtChange(const std::string& path, ChangeOp op) = 0;
};

struct SearchResult {
  std::vector<std::string> Hits;  // document IDs, best first
  uint64_t Total = 0;             // every matching document
  Duration Took;
};

class Index : public std::enable_shared_from_this<Index> {
 public:
  virtual ~Index() = default;
  virtual const std::string& Name() const = 0;
  // Keeps the data source, then opens the index (creating and filling it when
  // it does not exist) and adds it to the registry.
  virtual Status Init(IndexableDataSource& source) = 0;
  // Empties the index and indexes every item of the data source.
  virtual Status Rebuild() = 0;
  // Adds the item, replacing a document with its ID.
  virtual Status IndexItem(const IndexableItem& item) = 0;
  // Removes a document; an absent ID is no error.
  virtual Status DeIndexItem(const std::string& id) = 0;
  // The page of documents from position from, at most size (negative: all).
  // An empty query matches every document. Hits are ordered by relevance, or by
  // default_sort (a field name, "-" in front for descending) when the query is
  // empty or sort_key is "date".
  virtual Expected<SearchResult> Search(const Context& ctx, std::string_view query, int64_t from, int64_t size,
                                        std::string_view sort_key, std::string_view default_sort) = 0;
  // Tells the data source of changes to the files of folder.
  virtual Status WatchFolder(const std::string& folder) = 0;
  virtual Status UnwatchFolder(const std::string& folder) = 0;
  // The number of documents.
  virtual Expected<uint64_t> CountItems() = 0;
  // Ends the watcher and closes the index; later calls fail. Destruction closes too.
  virtual Status Close() = 0;
};

extern const Error ErrIndexNotOpen;  // "search: index is not open"

// Adds term to query when it occurs nowhere in it (after one blank when the
// query is not empty), or removes every occurrence of it, leaving the rest as it is.
std::string BuildSearchTerm(std::string_view query, bool include, std::string_view term);

// An index object named name over folder; nothing is opened yet.
std::shared_ptr<Index> NewSearchIndex(std::string folder, std::string name);

// The registry. Indexes add themselves when they open; the registry does not keep them alive.
void RegisterIndex(const std::shared_ptr<Index>& index);
// Rebuilds every registered index; a failure is logged and the next one follows.
// Asked while no index is open (the data migrations run before start-up opens
// one), the rebuild is done by the next index that opens, unless that open
// has just built it.
void RebuildAllIndices();
// Whether a rebuild asked while no index was open is still to be done; taking it clears it.
bool TakePendingRebuild();

}  // namespace orvalo::search
