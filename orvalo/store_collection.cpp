/*
 * Does the work of a collection that needs no record type: it checks keys, builds paths and turns
 * store errors into the collection's own. Each operation on a key validates it before Path joins
 * it to the folder, so an unsuitable key never reaches the store. The Collection template adds
 * decoding into its type, stamping, ordering and kept records on top.
 */
#include "orvalo/store_collection.h"

#include <fmt/format.h>

#include "libs/audit/audit.h"
#include "libs/core/uuid.h"
#include "libs/record/json.h"
#include "pkg/logging/logging.h"

namespace orvalo {

bool ValidRecordKey(KeyKind kind, std::string_view key) {
  if (kind == KeyKind::kUuid) {
    auto id = Uuid::Parse(key);
    // Comparing with the parsed ID's own text admits one spelling per UUID, so an upper-case form
    // cannot name a second file for the same ID.
    return id && id->String() == key;
  }
  // Refusing a leading dot also rules out "." and "..".
  if (key.empty() || key.size() > 200 || key.front() == '.') return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they would fall
  // below 0x20.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

namespace detail {

CollectionFiles::CollectionFiles(RecordStore& store, std::string folder, std::string noun, std::string save_action,
                                 KeyKind keys, const Error* not_found)
    : store_(&store),
      folder_(std::move(folder)),
      noun_(std::move(noun)),
      save_action_(std::move(save_action)),
      keys_(keys),
      not_found_(not_found) {}

std::string CollectionFiles::Path(std::string_view key) const { return fmt::format("{}/{}.json", folder_, key); }

Error CollectionFiles::NotFound(std::string_view key) const {
  return not_found_ ? *not_found_ : ErrFileNotFound.Wrapf("{:?}", key);
}

Status CollectionFiles::Save(const Context& ctx, std::string_view key, record::Ref v) {
  if (!ValidRecordKey(keys_, key)) return Unexpected(ErrInvalidKey.Wrapf("{:?}", key));
  // The action is a format string known only at run time: "Save note: {}" receives the key, and a
  // text without "{}" is used as it stands.
  Context c = save_action_.empty() ? audit::WithAuditExclusion(ctx)
                                   : audit::WithAction(ctx, fmt::format(fmt::runtime(save_action_), key));
  return store_->EncodeFile(c, Path(key), v);
}

Status CollectionFiles::Load(std::string_view key, KeyKind kind, record::Ref v) const {
  auto bytes = Read(key, kind);
  if (!bytes) return Unexpected(bytes.error());
  return Decode(**bytes, v);
}

Expected<std::shared_ptr<const std::string>> CollectionFiles::Read(std::string_view key, KeyKind kind) const {
  // The kind is the caller's, not keys_: List reads whatever file names the folder holds, even in
  // a UUID collection.
  if (!ValidRecordKey(kind, key)) return Unexpected(NotFound(key));
  auto bytes = store_->ReadFile(Path(key));
  // Only a missing file is translated; other read errors reach the caller unchanged.
  if (!bytes && not_found_ && bytes.error().Is(ErrFileNotFound)) return Unexpected(*not_found_);
  return bytes;
}

Status CollectionFiles::Decode(const std::string& bytes, record::Ref v) const { return record::Decode(bytes, v); }

bool CollectionFiles::Cached(const std::string& bytes) const { return store_->Disk().CachesContentOf(bytes.size()); }

Status CollectionFiles::Delete(const Context& ctx, std::string_view key) {
  if (!ValidRecordKey(keys_, key)) return Unexpected(NotFound(key));
  auto st = store_->DeleteFile(ctx, Path(key));
  if (!st && not_found_ && st.error().Is(ErrFileNotFound)) return Unexpected(*not_found_);
  return st;
}

Expected<std::vector<std::string>> CollectionFiles::Names() const { return store_->ListFiles(folder_); }

void CollectionFiles::LogSkipped(std::string_view name, const Error& err) const {
  logging::WithError(err).Errorf("couldn't find {} ({}), skipping", noun_, name);
}

}  // namespace detail
}  // namespace orvalo
