#include "pkg/search/search.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/logging/logging.h"

namespace orvalo::search {
namespace {

// Words of a text, case-folded: runs of letters and digits.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &folded,
                                    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE));
  std::string_view s = n >= 0 ? std::string_view(reinterpret_cast<char*>(folded), static_cast<size_t>(n)) : text;
  std::string word;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c)) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  std::free(folded);
  return out;
}

struct Document {
  std::vector<std::string> name_words;
  Time updated;
};

// Registered indexes, by address; entries that have gone are dropped as met.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Index>> indexes;
};
Registry& Indexes() {
  static Registry* r = new Registry;
  return *r;
}

class MemoryIndex : public Index {
 public:
  explicit MemoryIndex(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const override { return name_; }

  Status Init(IndexableDataSource& source) override {
    source_ = &source;
    logging::Infof("Creating {} search index", name_);
    ORVALO_TRY(Rebuild());
    RegisterIndex(shared_from_this());
    return Ok();
  }

  Status Rebuild() override {
    if (!source_) return Unexpected(Error::Format("search: {} index has no data source", name_));
    auto items = source_->ListIndexableItems();
    if (!items) return Unexpected(items.error());
    logging::Infof("Building {} search index", name_);
    auto start = std::chrono::steady_clock::now();
    std::map<std::string, Document> docs;
    for (const IndexableItem& item : *items) docs[item.ID] = Make(item);
    {
      std::unique_lock lock(mu_);
      docs_ = std::move(docs);
    }
    Duration took = Duration::Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start).count());
    logging::Infof("{} search index build is complete (took: {})", name_, took.String());
    return Ok();
  }

  Status IndexItem(const IndexableItem& item) override {
    logging::Debugf("Adding new item to search index: {}", item.ID);
    Document d = Make(item);
    std::unique_lock lock(mu_);
    docs_[item.ID] = std::move(d);
    return Ok();
  }

  Status DeIndexItem(const std::string& id) override {
    logging::Debugf("Removing item from search index: {}", id);
    std::unique_lock lock(mu_);
    docs_.erase(id);
    return Ok();
  }

  Expected<SearchResult> Search(const Context&, std::string_view query, int64_t from, int64_t size,
                                std::string_view sort_key, std::string_view default_sort) override {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> words = Words(query);
    struct Hit {
      const std::string* id;
      const Document* doc;
      size_t matched;
    };
    SearchResult out;
    std::shared_lock lock(mu_);
    std::vector<Hit> hits;
    for (const auto& [id, doc] : docs_) {
      size_t matched = 0;
      for (const std::string& w : words) {
        matched += std::find(doc.name_words.begin(), doc.name_words.end(), w) != doc.name_words.end();
      }
      if (words.empty() || matched > 0) hits.push_back({&id, &doc, matched});
    }
    bool by_field = words.empty() || sort_key == "date";
    bool descending = !default_sort.empty() && default_sort[0] == '-';
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
      if (!by_field && a.matched != b.matched) return a.matched > b.matched;
      if (!(a.doc->updated == b.doc->updated)) {
        return descending || !by_field ? b.doc->updated < a.doc->updated : a.doc->updated < b.doc->updated;
      }
      return *a.id < *b.id;
    });
    out.Total = hits.size();
    if (size < 0) size = static_cast<int64_t>(hits.size());
    for (int64_t i = std::max<int64_t>(from, 0); i < static_cast<int64_t>(hits.size()) && i < from + size; ++i) {
      out.Hits.push_back(*hits[static_cast<size_t>(i)].id);
    }
    out.Took = Duration::Nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    return out;
  }

  Status WatchFolder(const std::string& folder) override {
    logging::Debugf("Search: Adding {} to {} directory scanner", folder, name_);
    return Ok();
  }

 private:
  static Document Make(const IndexableItem& item) {
    Document d;
    record::Ref r = item.Record.ref();
    if (!r || r.kind() != record::Kind::kRecord) return d;
    if (record::Ref name = r.Field("Name"); name && name.kind() == record::Kind::kString) {
      d.name_words = Words(name.GetString());
    }
    if (record::Ref updated = r.Field("Updated"); updated && updated.kind() == record::Kind::kTime) {
      d.updated = updated.As<Time>();
    }
    return d;
  }

  std::string name_;
  IndexableDataSource* source_ = nullptr;
  std::shared_mutex mu_;
  std::map<std::string, Document> docs_;
};

}  // namespace

// Kept in memory: the folder an index on disk would live in is not used.
std::shared_ptr<Index> NewSearchIndex(std::string, std::string name) {
  return std::make_shared<MemoryIndex>(std::move(name));
}

void RegisterIndex(const std::shared_ptr<Index>& index) {
  Registry& r = Indexes();
  std::lock_guard lock(r.mu);
  std::erase_if(r.indexes, [&](const std::weak_ptr<Index>& w) {
    auto p = w.lock();
    return !p || p == index;
  });
  r.indexes.push_back(index);
}

void RebuildAllIndices() {
  std::vector<std::shared_ptr<Index>> all;
  {
    Registry& r = Indexes();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.indexes) {
      if (auto p = w.lock()) all.push_back(std::move(p));
    }
  }
  for (const auto& index : all) {
    if (auto st = index->Rebuild(); !st) {
      logging::WithError(st.error()).Errorf("Could not rebuild search index: {}", index->Name());
    }
  }
}

}  // namespace orvalo::search
