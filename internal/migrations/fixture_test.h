/*
 * Gives a test its own throwaway data directory on disk, with helpers that open the manager and
 * server stores over it. A test writes files, runs migrations through a store, then reads single
 * files back or compares two snapshots. The directory lives only as long as its DataDir object, so
 * a store opened on it is of use only while that object exists.
 */
#pragma once
// Small data directories for the migration tests: files written as text, read
// back as JSON.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/migrations/migrations.h"
#include "pkg/logging/testing.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::migrations::testing {

class DataDir {
 public:
  DataDir() {
    // A writable array, because mkdtemp replaces the six X characters in place and returns a
    // pointer to the same buffer.
    char tmpl[] = "/tmp/orvalo-migrations-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~DataDir() {
    std::error_code ec;
    // The error_code overload reports failure through ec, so a failed removal does not throw out
    // of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  void Write(const std::string& rel, const std::string& text) const {
    auto p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before Write
    // returns.
    std::ofstream(p) << text;
  }
  void WriteJSON(const std::string& rel, const nlohmann::json& j) const { Write(rel, j.dump() + "\n"); }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::path(path_) / rel); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(path_) / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  nlohmann::json ReadJSON(const std::string& rel) const {
    std::string text = Read(rel);
    // A missing file and an empty one both read as "", which gives JSON null here; malformed text
    // makes parse throw.
    if (text.empty()) return nullptr;
    return nlohmann::json::parse(text);
  }
  // Every file below the folder (relative path -> content), the staging folder left out.
  std::map<std::string, std::string> Snapshot(const std::string& folder = "") const {
    std::map<std::string, std::string> out;
    auto root = std::filesystem::path(path_) / folder;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      // Keys are relative to the data directory even when a folder is given, so they can be passed
      // straight back to Read.
      std::string rel = std::filesystem::relative(e.path(), path_).string();
      if (rel.rfind(".temp", 0) == 0) continue;
      out[rel] = Read(rel);
    }
    return out;
  }
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : Snapshot(folder)) out.push_back(k);
    return out;
  }

 private:
  std::string path_;
};

using LogCapture = logging::Capture;

inline std::shared_ptr<ManagerStore> OpenStore(const DataDir& dir, StoreGame game = {}) {
  return NewManagerStore(dir.path(), std::move(game), 0);
}

inline Servers ServerStores(const std::shared_ptr<ManagerStore>& store, std::vector<int> ids) {
  Servers out;
  for (int id : ids) out.push_back(NewServerStore(store, id));
  return out;
}

// Audit entries whose target is the key, oldest first.
inline std::vector<audit::LogEntry> AuditFor(ManagerStore& store, std::string_view target) {
  std::vector<audit::LogEntry> out;
  auto page = store.ListAuditEntries(-1);
  if (!page) return out;
  // The page lists the newest entry first, hence the walk from its end.
  for (auto it = page->entries.rbegin(); it != page->entries.rend(); ++it) {
    if (it->Target == target) out.push_back(*it);
  }
  return out;
}

}  // namespace orvalo::migrations::testing
