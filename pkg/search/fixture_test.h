/*
 * Supplies search tests with records, a data source and a folder on disk. Item builds a record
 * with its ID, Source hands such items to an index and notes the file changes reported to it, and
 * Ids flattens a search result into a list that a test can compare. Source must outlive the index
 * that was given it, since the index keeps a pointer.
 */
#pragma once
// A small record type, its data source and a temporary folder for the search tests.

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "libs/record/record.h"
#include "pkg/search/search.h"

namespace orvalo::search::testing {

struct Doc {
  std::string Name;
  bool Starred = false;
  Time Updated;
  std::vector<std::string> Tags;
  record::Json Data;  // the game's event, as its JSON
};
ORVALO_RECORD(Doc, ORVALO_FIELD(Name), ORVALO_FIELD(Starred), ORVALO_FIELD(Updated), ORVALO_FIELD(Tags).Json("tags"),
              ORVALO_FIELD(Data));

// The minute is the only part of Updated that varies, so it alone sets the date order of the
// items.
inline IndexableItem Item(std::string id, std::string name, int minute, bool starred = false,
                          std::string track = "", std::vector<std::string> tags = {}) {
  Doc d{std::move(name), starred, Time::Date(2026, 1, 1, 12, minute, 0, 0, Location::UTC()), std::move(tags),
        record::Json::object()};
  // Without a track Data stays an empty object, so the item has no terms under Data.Track, not
  // even for Night.
  if (!track.empty()) d.Data["Track"] = {{"Name", track}, {"Night", false}};
  return {std::move(id), record::Any::Of(std::move(d))};
}

class Source : public IndexableDataSource {
 public:
  Expected<std::vector<IndexableItem>> ListIndexableItems() override {
    // A failed listing is not counted in listed.
    if (fail) return Unexpected(Error::New("source: cannot list"));
    ++listed;
    return items;
  }
  Status WatcherCaughtChange(const std::string& path, ChangeOp op) override {
    std::lock_guard lock(mu);
    // Only the file name is kept, so expectations need not know the temporary folder.
    changes.push_back({std::filesystem::path(path).filename().string(), op});
    cv.notify_all();
    return Ok();
  }
  // Waits (a long while at most) for n changes.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The condition is tested before waiting, so changes that came earlier count; false means the
    // time ran out.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes.size() >= n; });
  }

  std::vector<IndexableItem> items;
  bool fail = false;
  int listed = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ChangeOp>> changes;
};

struct TempDir {
  TempDir() {
    std::string tmpl = "/tmp/orvalo-search-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs a modifiable
    // buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Sub(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::vector<std::string> Ids(const Expected<SearchResult>& r) {
  // A failure becomes a one-element list, so a comparison fails with the message in view.
  return r ? r->Hits : std::vector<std::string>{"error: " + r.error().Message()};
}

}  // namespace orvalo::search::testing
