#pragma once
// Valve's KeyValues text (the tool's manifests and app information) as a tree,
// and the manifest records read from it. Keys match without regard to letter
// case, unknown keys are ignored and numbers arrive as texts.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::steamcmd {

struct VDFEntry;

struct VDFNode {
  bool is_map = false;
  std::string text;                // a value
  std::vector<VDFEntry> children;  // a map, in file order

  // The last child named key (letter case ignored), or nullptr.
  const VDFNode* Find(std::string_view key) const;
};

struct VDFEntry {
  std::string key;
  VDFNode value;
};

// The whole text as the children of one map.
Expected<VDFNode> ParseVDFTree(std::string_view text);

struct LocalDepots {
  std::string Manifest;  // "manifest"
  std::string Size;      // "size"
};

struct LocalAppState {
  std::map<std::string, LocalDepots> InstalledDepots;  // "InstalledDepots"
  int64_t LastUpdated = 0;                             // "LastUpdated": seconds since 1970, UTC
  std::string SizeOnDisk;                              // "SizeOnDisk"
  std::string Appid;                                   // "appid"
  std::string InstallDir;                              // "installdir"
  std::string Name;                                    // "name"
};

struct LocalManifest {
  LocalAppState AppState;  // "AppState"
};

struct RemoteAppManifestBranch {
  std::string BuildID;      // "buildid"
  std::string Description;  // "description"
  int64_t TimeUpdated = 0;  // "timeupdated": seconds since 1970, UTC
};

struct RemoteManifestDepots {
  std::map<std::string, RemoteAppManifestBranch> Branches;  // "branches"
};

struct RemoteManifestApp {
  RemoteManifestDepots Depots;  // "depots"
};

// Keyed by the app ID in decimal.
using RemoteManifest = std::map<std::string, RemoteManifestApp>;

Status ParseVDF(std::istream& in, LocalManifest& out);
Status ParseVDF(std::istream& in, RemoteManifest& out);

}  // namespace orvalo::steamcmd
