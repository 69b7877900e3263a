#include "games/assettocorsaevo/store/store.h"

#include <optional>

#include "libs/audit/audit.h"

namespace orvalo::assettocorsaevo {

namespace {

std::string KeyOfFile(std::string_view name) { return fmt::format("{}/{}.json", kBalanceOfPerformanceFolder, name); }

// The file of a UUID; nothing for any other text.
std::optional<std::string> KeyOf(std::string_view id) {
  auto uuid = Uuid::Parse(id);
  if (!uuid) return std::nullopt;
  return KeyOfFile(uuid->String());
}

}  // namespace

Expected<std::vector<data::BalanceOfPerformancePreset>> Store::ListBalanceOfPerformancePresets() const {
  auto names = store_->ListFiles(kBalanceOfPerformanceFolder);
  if (!names) {
    if (names.error().Is(ErrFileNotFound)) return std::vector<data::BalanceOfPerformancePreset>();
    return Unexpected(names.error());
  }
  std::vector<data::BalanceOfPerformancePreset> out;
  for (const std::string& name : *names) {
    data::BalanceOfPerformancePreset p;
    ORVALO_TRY(store_->DecodeFile(KeyOfFile(name), p));
    if (!p.Deleted.IsZero()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

Expected<data::BalanceOfPerformancePreset> Store::FindBalanceOfPerformancePresetByID(std::string_view id) const {
  auto key = KeyOf(id);
  if (!key) return Unexpected(ErrFileNotFound.Wrapf("balance of performance preset {:?}", id));
  data::BalanceOfPerformancePreset p;
  ORVALO_TRY(store_->DecodeFile(*key, p));
  if (!p.Deleted.IsZero()) return Unexpected(ErrPresetDeleted);
  return p;
}

Status Store::UpsertBalanceOfPerformancePreset(const Context& ctx, data::BalanceOfPerformancePreset& p) {
  Time now = Time::Now();
  if (p.Created.IsZero()) p.Created = now;
  p.Updated = now;
  return store_->EncodeFile(ctx, KeyOfFile(p.ID.String()), p);
}

Status Store::DeleteBalanceOfPerformancePreset(const Context& ctx, std::string_view id) {
  auto p = FindBalanceOfPerformancePresetByID(id);
  if (!p) return Unexpected(p.error());
  p->Deleted = Time::Now();
  return UpsertBalanceOfPerformancePreset(ctx, *p);
}

}  // namespace orvalo::assettocorsaevo
