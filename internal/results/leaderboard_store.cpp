#include "internal/results/leaderboard_store.h"

#include "libs/audit/audit.h"
#include "orvalo/presets_record.h"
#include "pkg/logging/logging.h"

namespace orvalo::results {

namespace {

constexpr std::string_view kFolder = "leaderboards";

// The file of a canonical UUID; nothing for any other text.
std::optional<std::string> KeyOf(std::string_view id) {
  auto uuid = Uuid::Parse(id);
  if (!uuid) return std::nullopt;
  return fmt::format("{}/{}.json", kFolder, uuid->String());
}

}  // namespace

Expected<std::vector<LeaderboardFilters>> LeaderboardStore::ListLeaderboardFilters() const {
  auto names = store_->ListFiles(kFolder);
  if (!names) {
    if (names.error().Is(ErrFileNotFound)) return std::vector<LeaderboardFilters>();
    return Unexpected(names.error());
  }
  std::vector<LeaderboardFilters> out;
  for (const std::string& name : *names) {
    auto f = FindLeaderboardFiltersByID(name);
    if (!f) {
      logging::WithError(f.error()).Errorf("Could not load saved leaderboard filters {}, skipping", name);
      continue;
    }
    out.push_back(std::move(*f));
  }
  return out;
}

Expected<LeaderboardFilters> LeaderboardStore::FindLeaderboardFiltersByID(std::string_view id) const {
  auto key = KeyOf(id);
  if (!key) return Unexpected(ErrFileNotFound.Wrapf("leaderboard {:?}", id));
  LeaderboardFilters f;
  ORVALO_TRY(store_->DecodeFile(*key, f));
  return f;
}

Status LeaderboardStore::UpsertLeaderboardFilters(const Context& ctx, LeaderboardFilters& f) {
  f.Updated = Time::Now();
  if (f.ID.IsNil()) f.ID = Uuid::NewV4();
  return store_->EncodeFile(audit::WithAction(ctx, "Save Leaderboard Filters"), *KeyOf(f.ID.String()), f);
}

Status LeaderboardStore::DeleteLeaderboardFilters(const Context& ctx, std::string_view id) {
  auto key = KeyOf(id);
  if (!key) return Unexpected(ErrFileNotFound.Wrapf("leaderboard {:?}", id));
  return store_->DeleteFile(audit::WithAction(ctx, "Delete Leaderboard Filters"), *key);
}

Expected<std::vector<PresetChoice>> PresetChoices(const ManagerStore& store) {
  auto presets = store.ListPresets();
  if (!presets) return Unexpected(presets.error());
  std::vector<PresetChoice> out;
  out.reserve(presets->size());
  for (const Preset& p : *presets) out.push_back({p.ID, p.Name, p.ChampionshipID, p.ChampionshipName});
  return out;
}

}  // namespace orvalo::results
