#pragma once
// Collection<T>: every record of one described type T as one JSON file,
// <folder>/<key>.json, in a record store: typed upsert, find, list (decoded on a
// few tasks when long), delete and soft delete. Writes go through the store, so
// they take its locks, drop its cache and are audited as it audits them.
//
// Keys are checked before they reach a path: a key that is not of the
// collection's kind is "not found" to Find and Delete and refused by Upsert.
//
//   const CollectionOptions<Championship> kChampionships{
//       .folder = "championships", .noun = "championship", .save_action = "Save championship",
//       .not_found = &ErrChampionshipNotFound, .deleted = &ErrChampionshipDeleted};
//   Collection<Championship> championships(store, kChampionships);
//   ORVALO_TRY(championships.Upsert(ctx, c));  // stamps Created and Updated
//   auto list = championships.List();          // soft-deleted ones left out

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/record/record.h"
#include "orvalo/store_records.h"

namespace orvalo {

enum class KeyKind {
  kUuid,      // a canonical UUID: lower-case hexadecimal digits with dashes
  kFileName,  // one file name: not empty, at most 200 bytes, not beginning with ".", no "/", "\", NUL or control characters
};
bool ValidRecordKey(KeyKind kind, std::string_view key);

// What Upsert sets before a write: Updated to now, and Created to now when zero.
enum class Stamp { kNone, kUpdated, kCreatedAndUpdated };

template <typename T>
struct CollectionOptions {
  std::string folder = {};
  std::string noun = {};  // in the log line of a listed file that cannot be read
  // The audit action of a write; "{}" stands for the key. Empty: writes are not audited.
  std::string save_action = {};
  KeyKind keys = KeyKind::kUuid;
  // Find's and Delete's answer for a missing record; null: ErrFileNotFound as the store gives it.
  const Error* not_found = nullptr;
  // Find's answer for a soft-deleted record; null: it is found like any other.
  const Error* deleted = nullptr;
  Stamp stamp = Stamp::kCreatedAndUpdated;
  // The record's key; by default its ID's text.
  std::function<std::string(const T&)> key_of = {};
  // The value a stored file is decoded over; by default T().
  std::function<T()> make = {};
  // List's order (stable); by default the order of the file names.
  std::function<bool(const T&, const T&)> order = {};
  // Whether List logs and leaves out a file that cannot be read, or fails.
  bool skip_unreadable = true;
  // How many decoded records Find keeps (0: none). A kept record is copied out
  // while the store's read cache still gives the same bytes for its file, so a
  // page read again and again is decoded once; any change to the file, and a
  // store that does not cache reads, decode afresh.
  size_t keep_decoded = 0;
};

namespace detail {

// The parts of a collection that do not depend on the record type.
class CollectionFiles {
 public:
  CollectionFiles(RecordStore& store, std::string folder, std::string noun, std::string save_action, KeyKind keys,
                  const Error* not_found);

  Status Save(const Context& ctx, std::string_view key, record::Ref v);
  // Decodes the key's file over v; a key not of the given kind never reaches a path.
  Status Load(std::string_view key, KeyKind kind, record::Ref v) const;
  // The key's file as Load reads it, and whether the store keeps it cached.
  Expected<std::shared_ptr<const std::string>> Read(std::string_view key, KeyKind kind) const;
  Status Decode(const std::string& bytes, record::Ref v) const;
  bool Cached(const std::string& bytes) const;
  Status Delete(const Context& ctx, std::string_view key);
  Expected<std::vector<std::string>> Names() const;
  void LogSkipped(std::string_view name, const Error& err) const;
  KeyKind keys() const { return keys_; }

 private:
  std::string Path(std::string_view key) const;
  Error NotFound(std::string_view key) const;

  RecordStore* store_;
  std::string folder_;
  std::string noun_;
  std::string save_action_;
  KeyKind keys_;
  const Error* not_found_;
};

}  // namespace detail

template <typename T>
class Collection {
 public:
  Collection(RecordStore& store, CollectionOptions<T> o)
      : files_(store, o.folder, o.noun, o.save_action, o.keys, o.not_found), o_(std::move(o)) {
    if (!o_.key_of) {
      if constexpr (requires(const T& v) { v.ID.String(); }) {
        o_.key_of = [](const T& v) { return v.ID.String(); };
      } else {
        throw std::logic_error("collection " + o_.folder + ": no key_of for a record without an ID");
      }
    }
    if ((o_.stamp != Stamp::kNone && !kHasUpdated) || (o_.stamp == Stamp::kCreatedAndUpdated && !kHasCreated)) {
      throw std::logic_error("collection " + o_.folder + ": the record lacks a stamped field");
    }
  }

  // Stamps v as the options say, then writes it under its key.
  Status Upsert(const Context& ctx, T& v) {
    Time now = Time::Now();
    if constexpr (kHasCreated) {
      if (o_.stamp == Stamp::kCreatedAndUpdated && v.Created.IsZero()) v.Created = now;
    }
    if constexpr (kHasUpdated) {
      if (o_.stamp != Stamp::kNone) v.Updated = now;
    }
    return Save(ctx, v);
  }
  // Writes v under its key as it is.
  Status Save(const Context& ctx, const T& v) {
    std::string key = o_.key_of(v);
    kept_->Drop(key);
    return files_.Save(ctx, key, record::Ref::Of(v));
  }

  Expected<T> Find(std::string_view key) const {
    auto v = o_.keep_decoded > 0 ? LoadKept(key) : Load(key, files_.keys());
    if (v && o_.deleted && IsDeleted(*v)) return Unexpected(*o_.deleted);
    return v;
  }

  // Every record but the soft-deleted ones, in the options' order. A file that
  // cannot be read is logged and left out, or fails the list (skip_unreadable).
  Expected<std::vector<T>> List() const {
    auto names = files_.Names();
    if (!names) return Unexpected(names.error());
    // Listed names come from the folder itself: any file name is read.
    auto load = [&](size_t i) { return Load((*names)[i], KeyKind::kFileName); };
    std::vector<std::optional<Expected<T>>> found(names->size());
    ForEachIndex(names->size(), [&](size_t i) { found[i] = load(i); });
    std::vector<T> list;
    list.reserve(found.size());
    for (size_t i = 0; i < found.size(); i++) {
      if (!found[i]) found[i] = load(i);  // its task died: once more, here
      Expected<T>& v = *found[i];
      if (!v) {
        if (!o_.skip_unreadable) return Unexpected(v.error());
        files_.LogSkipped((*names)[i], v.error());
      } else if (!IsDeleted(*v)) {
        list.push_back(std::move(*v));
      }
    }
    if (!o_.order) return list;
    // Sort positions, then move each record once: records can be large to move.
    std::vector<size_t> at(list.size());
    std::iota(at.begin(), at.end(), size_t(0));
    std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) { return o_.order(list[a], list[b]); });
    std::vector<T> sorted;
    sorted.reserve(at.size());
    for (size_t i : at) sorted.push_back(std::move(list[i]));
    return sorted;
  }

  // Removes the record's file.
  Status Delete(const Context& ctx, std::string_view key) {
    kept_->Drop(key);
    return files_.Delete(ctx, key);
  }

  // Marks the record deleted and writes it again; the file stays.
  Status SoftDelete(const Context& ctx, std::string_view key) {
    auto v = Find(key);
    if (!v) return Unexpected(v.error());
    return SoftDelete(ctx, *v);
  }
  Status SoftDelete(const Context& ctx, T& v) {
    v.Deleted = Time::Now();
    return Upsert(ctx, v);
  }

  static bool IsDeleted(const T& v) {
    if constexpr (requires { v.Deleted.IsZero(); }) {
      return !v.Deleted.IsZero();
    } else {
      return false;
    }
  }

 private:
  static constexpr bool kHasUpdated = requires(T& v) { v.Updated = Time(); };
  static constexpr bool kHasCreated = requires(T& v) { v.Created = Time(); };

  Expected<T> Load(std::string_view key, KeyKind kind) const {
    T v = o_.make ? o_.make() : T();
    ORVALO_TRY(files_.Load(key, kind, record::Ref::Of(v)));
    return v;
  }

  // Decoded records by key, the most recently used first, each with the bytes
  // it was decoded from: only those very bytes (the same pointer from the read
  // cache, so the same file content) give the record again. The bytes are
  // watched, not held: once the cache lets them go, the record is not given again.
  class Kept {
   public:
    std::shared_ptr<const T> Get(std::string_view key, const std::shared_ptr<const std::string>& bytes) {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key) continue;
        if (it->bytes.owner_before(bytes) || bytes.owner_before(it->bytes) || it->bytes.expired()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
      }
      return nullptr;
    }
    void Put(std::string_view key, const std::shared_ptr<const std::string>& bytes, std::shared_ptr<const T> value,
             size_t limit) {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
      entries_.push_front(Entry{std::string(key), bytes, std::move(value)});
      while (entries_.size() > limit) entries_.pop_back();
    }
    void Drop(std::string_view key) {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    }

   private:
    struct Entry {
      std::string key;
      std::weak_ptr<const std::string> bytes;
      std::shared_ptr<const T> value;
    };
    std::mutex mu_;
    std::list<Entry> entries_;
  };

  Expected<T> LoadKept(std::string_view key) const {
    auto bytes = files_.Read(key, files_.keys());
    if (!bytes) return Unexpected(bytes.error());
    if (auto kept = kept_->Get(key, *bytes)) return T(*kept);
    T v = o_.make ? o_.make() : T();
    ORVALO_TRY(files_.Decode(**bytes, record::Ref::Of(v)));
    if (files_.Cached(**bytes)) kept_->Put(key, *bytes, std::make_shared<const T>(v), o_.keep_decoded);
    return v;
  }

  detail::CollectionFiles files_;
  CollectionOptions<T> o_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace orvalo
