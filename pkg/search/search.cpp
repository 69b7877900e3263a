/*
 * Keeps a Xapian index on disk in step with a data source and answers searches on it. Writes go
 * through one writable database under a mutex, while searches borrow read handles from a pool and
 * so run beside a write. A watcher thread passes file changes to the data source, which decides
 * what to index. Init must come before other use, and Close ends the thread before it shuts the
 * database. A registry of open indexes lets one call rebuild them all, or leaves a note for the
 * next index that opens.
 */
#include "pkg/search/search.h"

#include <utf8proc.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "libs/inotify/inotify.h"
#include "libs/record/json.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"
#include "pkg/search/document.h"
#include "pkg/search/query.h"

namespace orvalo::search {

const Error ErrIndexNotOpen = Error::New("search: index is not open");

namespace {

// Documents per commit in a full build: 45 items commit after 20, 40 and 45.
constexpr size_t kBatchSize = 20;
constexpr size_t kProgressEvery = 1000;

// The steady clock keeps the duration right when the system time is changed.
Duration Since(std::chrono::steady_clock::time_point start) {
  return Duration::Nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

Error XapianError(const Xapian::Error& e, std::string_view what) {
  return Error::Format("search: {}: {}", what, e.get_description());
}

// The registry of open indexes, by weak pointer; entries that have gone are dropped as met.
struct Registry {
  std::mutex mu;
  // Weak pointers, so that being listed does not keep an index alive.
  std::vector<std::weak_ptr<Index>> indexes;
  bool pending = false;  // a rebuild asked while none was open
};
Registry& Indexes() {
  // Allocated once and not freed, so it can still be used while other static objects are being
  // destroyed.
  static Registry* r = new Registry;
  return *r;
}

// Where both mutexes are held, write_mu_ is taken first and read_mu_ second; the reverse order
// could deadlock. The object must be owned by a shared_ptr, because opening calls
// shared_from_this.
class XapianIndex : public Index {
 public:
  XapianIndex(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}
  ~XapianIndex() override { Close(); }

  const std::string& Name() const override { return name_; }

  // Only a pointer to the source is kept, so the source must live until Close has returned.
  Status Init(IndexableDataSource& source) override {
    {
      std::lock_guard lock(write_mu_);
      source_ = &source;
    }
    auto w = inotify::Watcher::New();
    if (!w) return Unexpected(w.error());
    // Set before the thread starts, because Watch fetches this pointer once at its beginning.
    watcher_ = std::move(*w);
    watch_task_ = paniccapture::Go(name_ + " search watcher", [this] { Watch(); });
    return CreateOrOpenIndex();
  }

  Status CreateOrOpenIndex() {
    bool created = false;
    {
      std::lock_guard lock(write_mu_);
      std::error_code ec;
      // Xapian keeps a file of one of these names in a database folder, for its glass and chert
      // formats. Finding neither means a new index.
      bool exists = std::filesystem::exists(std::filesystem::path(folder_) / "iamglass", ec) ||
                    std::filesystem::exists(std::filesystem::path(folder_) / "iamchert", ec);
      try {
        if (!exists) {
          logging::Infof("Creating {} search index", name_);
          std::filesystem::create_directories(folder_, ec);
          if (ec) return Unexpected(Error::Format("search: creating {}: {}", folder_, ec.message()));
          created = true;
        }
        db_.emplace(folder_, exists ? Xapian::DB_OPEN : Xapian::DB_CREATE_OR_OVERWRITE);
        open_ = true;
      } catch (const Xapian::Error& e) {
        return Unexpected(XapianError(e, "opening " + folder_));
      }
      // Handles left from an earlier opening are dropped, so searches start on the database just
      // opened.
      std::lock_guard rl(read_mu_);
      readers_.clear();
    }
    // A new index is empty and is filled at once. This runs after the block above has released
    // write_mu_, which Rebuild locks itself and which is not recursive.
    if (created) ORVALO_TRY(Rebuild());
    // Taken even when the index was just built, since that build already answers the request; a
    // second one would repeat the work.
    bool pending = TakePendingRebuild();
    if (pending && !created) ORVALO_TRY(Rebuild());
    RegisterIndex(shared_from_this());
    return Ok();
  }

  Status Rebuild() override {
    IndexableDataSource* source = nullptr;
    {
      std::lock_guard lock(write_mu_);
      source = source_;
    }
    if (!source || !opened()) return Unexpected(ErrIndexNotOpen);
    // The list is fetched without a lock and before anything is deleted, so a failed listing
    // leaves the old index as it was.
    auto items = source->ListIndexableItems();
    if (!items) return Unexpected(items.error());
    return IndexAll(*items);
  }

  Status IndexAll(const std::vector<IndexableItem>& items) {
    logging::Infof("Building {} search index", name_);
    auto start = std::chrono::steady_clock::now();
    // Held for the whole build, so single updates wait until it ends. Searches do not take this
    // mutex.
    std::lock_guard lock(write_mu_);
    if (!db_) return Unexpected(ErrIndexNotOpen);
    try {
      std::vector<Xapian::docid> ids;
      // The empty term lists every document. The IDs are collected first, so the list is not being
      // walked while documents are deleted.
      for (auto it = db_->postlist_begin(""); it != db_->postlist_end(""); ++it) ids.push_back(*it);
      for (Xapian::docid id : ids) db_->delete_document(id);
      // From here readers that reopen see an empty index, which fills batch by batch. After an
      // error the batches already committed stay.
      db_->commit();
      for (size_t i = 0; i < items.size(); ++i) {
        logging::Debugf("Adding new item to search index: {}", items[i].ID);
        AddLocked(items[i]);
        if ((i + 1) % kBatchSize == 0 || i + 1 == items.size()) db_->commit();
        if ((i + 1) % kProgressEvery == 0) {
          logging::Infof("{} search index: {} of {} items indexed", name_, i + 1, items.size());
        }
      }
    } catch (const Xapian::Error& e) {
      return Unexpected(XapianError(e, "building " + name_));
    }
    logging::Infof("{} search index build is complete (took: {})", name_, Since(start).String());
    return Ok();
  }

  Status IndexItem(const IndexableItem& item) override {
    logging::Debugf("Adding new item to search index: {}", item.ID);
    std::lock_guard lock(write_mu_);
    if (!db_) return Unexpected(ErrIndexNotOpen);
    try {
      AddLocked(item);
      // Committed at once, since readers see only committed changes.
      db_->commit();
    } catch (const Xapian::Error& e) {
      return Unexpected(XapianError(e, "indexing " + item.ID));
    }
    return Ok();
  }

  Status DeIndexItem(const std::string& id) override {
    logging::Debugf("Removing item from search index: {}", id);
    std::lock_guard lock(write_mu_);
    if (!db_) return Unexpected(ErrIndexNotOpen);
    try {
      // Deletes whatever carries the ID term; an ID that is not indexed is no error.
      db_->delete_document(IDTerm(id));
      db_->commit();
    } catch (const Xapian::Error& e) {
      return Unexpected(XapianError(e, "removing " + id));
    }
    return Ok();
  }

  Expected<SearchResult> Search(const Context&, std::string_view query, int64_t from, int64_t size,
                                std::string_view sort_key, std::string_view default_sort) override {
    auto start = std::chrono::steady_clock::now();
    auto reader = TakeReader();
    if (!reader) return Unexpected(reader.error());
    // The handle goes back to the pool whatever happens below.
    struct Return {
      XapianIndex* self;
      // Refers into reader, which is declared earlier and so outlives this guard.
      std::optional<Xapian::Database>& db;
      ~Return() {
        if (db) self->GiveBack(std::move(*db));
      }
    } give_back{this, *reader};
    // A reader keeps to one revision, and Xapian throws DatabaseModifiedError when the writer has
    // since reused its blocks. The first time the handle is reopened and the search starts over;
    // the second time the caller gets an error.
    for (int attempt = 0;; ++attempt) {
      try {
        return RunSearch(**reader, query, from, size, sort_key, default_sort, start);
      } catch (const Xapian::DatabaseModifiedError&) {
        if (attempt > 0) return Unexpected(Error::New("search: index changed during the search"));
        (*reader)->reopen();
      } catch (const Xapian::Error& e) {
        return Unexpected(XapianError(e, "searching " + name_));
      }
    }
  }

  Status WatchFolder(const std::string& folder) override {
    logging::Debugf("Search: Adding {} to {} directory scanner", folder, name_);
    if (!watcher_) return Unexpected(ErrIndexNotOpen);
    return watcher_->Add(folder);
  }

  Status UnwatchFolder(const std::string& folder) override {
    logging::Debugf("Search: Removing {} from {} directory scanner", folder, name_);
    if (!watcher_) return Unexpected(ErrIndexNotOpen);
    return watcher_->Remove(folder);
  }

  Expected<uint64_t> CountItems() override {
    auto reader = TakeReader();
    if (!reader) return Unexpected(reader.error());
    uint64_t n = (*reader)->get_doccount();
    GiveBack(std::move(**reader));
    return n;
  }

  Status Close() override {
    // Closing the watcher makes Read in the thread fail with ErrClosed, which ends Watch. The join
    // comes before write_mu_ is taken, because the thread locks that mutex too and would otherwise
    // never finish.
    if (watcher_) watcher_->Close();
    watch_task_.Join();
    // Only after the join, since Watch uses a raw pointer to the watcher.
    watcher_.reset();
    std::lock_guard lock(write_mu_);
    {
      std::lock_guard rl(read_mu_);
      // Cleared under read_mu_, so a handle returned later is dropped by GiveBack and does not
      // enter the emptied pool.
      open_ = false;
      readers_.clear();
    }
    if (!db_) return Ok();
    try {
      db_->close();
    } catch (const Xapian::Error& e) {
      // The database is let go even when closing fails, so later writes report that the index is
      // not open.
      db_.reset();
      return Unexpected(XapianError(e, "closing " + name_));
    }
    db_.reset();
    return Ok();
  }

 private:
  // The capital Q keeps IDs apart from lower-case words and from field terms, which start with X:
  // ID "a" becomes "Qa".
  static std::string IDTerm(const std::string& id) { return "Q" + id; }

  // The caller holds write_mu_ and has checked that db_ is set. An item with a known ID replaces
  // its old document.
  void AddLocked(const IndexableItem& item) {
    Xapian::Document doc = BuildDocument(item.Record);
    // The stored data is the ID alone; a search returns it as the hit.
    doc.set_data(item.ID);
    // The document must carry this term itself, or the next replace or delete by ID would not find
    // it.
    doc.add_boolean_term(IDTerm(item.ID));
    db_->replace_document(IDTerm(item.ID), doc);
  }

  Expected<SearchResult> RunSearch(Xapian::Database& db, std::string_view query, int64_t from, int64_t size,
                                   std::string_view sort_key, std::string_view default_sort,
                                   std::chrono::steady_clock::time_point start) {
    Xapian::doccount count = db.get_doccount();
    // A negative size asks for everything. Both numbers are later cut to the document count: with
    // 50 documents, from 60 and size -1 become 50 and 50, which gives no hits.
    if (size < 0) size = static_cast<int64_t>(count);
    from = std::max<int64_t>(from, 0);
    Xapian::Enquire enquire(db);
    std::string trimmed(query);
    // A blank query lists all documents, whereas text with signs but no words matches nothing.
    bool empty = trimmed.find_first_not_of(" \t\r\n") == std::string::npos;
    enquire.set_query(empty ? Xapian::Query::MatchAll : ParseQuery(db, query));
    // Documents equal in every sort key come in ID order, so pages do not shift between calls.
    enquire.set_docid_order(Xapian::Enquire::ASCENDING);
    auto [slot, descending] = SortSlot(default_sort);
    if (!default_sort.empty()) {
      // Without words there is no relevance to rank by, so the date leads; otherwise it leads only
      // on request and breaks ties. A document without the time has an empty value, which sorts
      // lowest and so comes last when descending.
      if (empty || sort_key == "date") {
        enquire.set_sort_by_value_then_relevance(slot, descending);
      } else {
        enquire.set_sort_by_relevance_then_value(slot, descending);
      }
    }
    // Counting every match keeps the total exact: the pages depend on it.
    Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(std::min<int64_t>(from, count)),
                                         static_cast<Xapian::doccount>(std::min<int64_t>(size, count)), count);
    SearchResult out;
    out.Total = mset.get_matches_estimated();
    for (auto it = mset.begin(); it != mset.end(); ++it) out.Hits.push_back(it.get_document().get_data());
    out.Took = Since(start);
    return out;
  }

  // A read handle from the pool, made current.
  Expected<std::optional<Xapian::Database>> TakeReader() {
    std::optional<Xapian::Database> db;
    {
      std::lock_guard lock(read_mu_);
      // Tested under read_mu_, the mutex under which Close clears the flag and empties the pool.
      if (!opened()) return Unexpected(ErrIndexNotOpen);
      if (!readers_.empty()) {
        db = std::move(readers_.back());
        readers_.pop_back();
      }
    }
    try {
      if (db) {
        // A pooled handle still shows the revision it last read; reopening moves it to the latest
        // commit. This is done outside the lock, so other searches need not wait for the disk.
        db->reopen();
      } else {
        db.emplace(folder_);
      }
    } catch (const Xapian::Error& e) {
      return Unexpected(XapianError(e, "opening " + folder_));
    }
    return db;
  }

  void GiveBack(Xapian::Database db) {
    std::lock_guard lock(read_mu_);
    // At most 16 idle handles are kept; further ones are closed as they go out of scope.
    if (opened() && readers_.size() < 16) readers_.push_back(std::move(db));
  }

  bool opened() const { return open_.load(); }

  // Body of the watcher thread. It ends only when the watcher is closed; other read errors are
  // logged and the loop goes on.
  void Watch() {
    inotify::Watcher* w = watcher_.get();
    for (;;) {
      auto events = w->Read(Duration::Nanoseconds(-1));
      if (!events) {
        if (events.error().Is(inotify::ErrClosed)) return;
        logging::WithError(events.error()).Errorf("Search watcher errored");
        continue;
      }
      for (const inotify::Event& e : *events) {
        // One event gives one operation, and the order of the tests decides: an event marked both
        // create and write is reported as a create.
        std::optional<ChangeOp> op;
        if (e.Has(inotify::kRemove)) {
          op = ChangeOp::kRemove;
        } else if (e.Has(inotify::kCreate)) {
          op = ChangeOp::kCreate;
        } else if (e.Has(inotify::kWrite)) {
          op = ChangeOp::kWrite;
        }
        if (!op) continue;  // renames and attribute changes
        IndexableDataSource* source = nullptr;
        {
          // The lock covers only the copy of the pointer. The source is called without it, because
          // it may call IndexItem or DeIndexItem, which take the same mutex.
          std::lock_guard lock(write_mu_);
          source = source_;
        }
        if (!source) continue;
        if (auto st = source->WatcherCaughtChange(e.path, *op); !st) {
          logging::WithError(st.error())
              .Errorf("Search watcher caught file change but could not update index (file: {}), please rebuild "
                      "search indices manually.",
                      e.path);
        }
      }
    }
  }

  const std::string folder_;
  const std::string name_;
  std::mutex write_mu_;  // the writable database and the data source
  IndexableDataSource* source_ = nullptr;
  std::optional<Xapian::WritableDatabase> db_;
  // Atomic because Rebuild reads it without a lock.
  std::atomic<bool> open_{false};
  // Guards readers_ and is held only briefly, not during a search.
  std::mutex read_mu_;
  std::vector<Xapian::Database> readers_;
  std::unique_ptr<inotify::Watcher> watcher_;
  paniccapture::Task watch_task_;

};

}  // namespace

// Only makes the object; nothing is opened on disk until Init.
std::shared_ptr<Index> NewSearchIndex(std::string folder, std::string name) {
  return std::make_shared<XapianIndex>(std::move(folder), std::move(name));
}

void RegisterIndex(const std::shared_ptr<Index>& index) {
  Registry& r = Indexes();
  std::lock_guard lock(r.mu);
  // An index that is already listed is removed before it is added, so opening it again does not
  // list it twice.
  std::erase_if(r.indexes, [&](const std::weak_ptr<Index>& w) {
    auto p = w.lock();
    return !p || p == index;
  });
  r.indexes.push_back(index);
}

bool TakePendingRebuild() {
  Registry& r = Indexes();
  std::lock_guard lock(r.mu);
  // Read and cleared under one lock, so a request is handed to one caller only.
  return std::exchange(r.pending, false);
}

void RebuildAllIndices() {
  std::vector<std::shared_ptr<Index>> all;
  {
    Registry& r = Indexes();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.indexes) {
      // Holding shared pointers keeps the indexes alive through the slow rebuilds, which run after
      // the registry lock is released so that others can still register.
      if (auto p = w.lock()) all.push_back(std::move(p));
    }
    // With nothing open the request is remembered, and the next index to open carries it out.
    if (all.empty()) r.pending = true;
  }
  for (const auto& index : all) {
    // A failure is logged and the remaining indexes are still rebuilt.
    if (auto st = index->Rebuild(); !st) {
      logging::WithError(st.error()).Errorf("Could not rebuild search index: {}", index->Name());
    }
  }
}

// Adds a term to the query text or takes it out, as a filter switch would: "monza" with
// "+Starred:T" gives "monza +Starred:T". The term is compared as plain text, case included.
std::string BuildSearchTerm(std::string_view query, bool include, std::string_view term) {
  std::string q(query);
  // With an empty term the removal loop below would find a match at every position without moving
  // on, and never end.
  if (term.empty()) return q;
  if (include) {
    if (q.find(term) != std::string::npos) return q;
    if (!q.empty()) q += ' ';
    q += term;
    return q;
  }
  std::string out;
  for (size_t pos = 0;;) {
    size_t at = q.find(term, pos);
    if (at == std::string::npos) {
      out.append(q, pos);
      return out;
    }
    // Copies the text between two occurrences. Spaces around a removed term stay, which ParseQuery
    // skips.
    out.append(q, pos, at - pos);
    pos = at + term.size();
  }
}

}  // namespace orvalo::search
