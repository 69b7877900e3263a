/*
 * Maps one server's records to JSON keys under servers/server_<n>/ and hands them to the shared
 * ManagerStore. An instance holds just that store and the number, so several can work over one
 * store for different servers. Writes wrap the context to name the audit action, or to exclude the
 * last preset from auditing. Reads differ in what they make of ErrFileNotFound: success, built-in
 * defaults, ErrValueNotSet, or the error itself.
 */
#include "orvalo/store_server.h"

#include "orvalo/presets_record.h"

namespace orvalo {

PerServerOptions DefaultPerServerOptions() {
  PerServerOptions o;
  o.ServerName.UseServerNameTemplate = true;
  // With server "A" and championship "Cup" this gives "A - Cup"; without a championship the event
  // name follows the dash.
  o.ServerName.ServerNameTemplate =
      "{{ .ServerName }} - {{ with .ChampionshipName }}{{ . }}{{ else }}{{ .EventName }}{{ end }}";
  o.ProcessManagement.ServerProcessPriority = 3;
  return o;
}

DiscordNotificationOptions DefaultNotificationOptions() {
  DiscordNotificationOptions o;
  o.DiscordWebhookNotifyOn = {"preset_start", "preset_scheduled"};
  return o;
}

ServerStore::ServerStore(std::shared_ptr<ManagerStore> store, int server_id)
    : store_(std::move(store)), server_id_(server_id) {}

std::shared_ptr<ServerStore> NewServerStore(std::shared_ptr<ManagerStore> store, int server_id) {
  return std::make_shared<ServerStore>(std::move(store), server_id);
}

std::string ServerStore::Path(std::string_view name) const {
  return fmt::format("servers/server_{}/{}", server_id_, name);
}

Status ServerStore::LoadServerOptions(record::Ref value) const {
  auto st = store_->DecodeFile(Path("serverOptions.json"), value);
  if (!st && st.error().Is(ErrFileNotFound)) return Ok();
  return st;
}

Status ServerStore::UpsertServerOptions(const Context& ctx, record::Ref value) {
  return store_->EncodeFile(audit::WithAction(ctx, "Save server options"), Path("serverOptions.json"), value);
}

Expected<PerServerOptions> ServerStore::LoadPerServerOptions() const {
  // The defaults stand in for a missing file as a whole. They are not merged into an existing one:
  // a file without a priority yields 0, not 3.
  return store_->DecodeFileOr<PerServerOptions>(Path("perServerOptions.json"), DefaultPerServerOptions);
}

Status ServerStore::UpsertPerServerOptions(const Context& ctx, const PerServerOptions& o) {
  return store_->EncodeFile(audit::WithAction(ctx, "Save per-server options"), Path("perServerOptions.json"), o);
}

Expected<DiscordNotificationOptions> ServerStore::GetNotificationOptions() const {
  return store_->DecodeFileOr<DiscordNotificationOptions>(Path("notifications.json"), DefaultNotificationOptions);
}

Status ServerStore::SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o) {
  return store_->EncodeFile(audit::WithAction(ctx, "Save notification options"), Path("notifications.json"), o);
}

Status ServerStore::UpsertLastPreset(const Context& ctx, const Preset& p) {
  return store_->EncodeFile(audit::WithAuditExclusion(ctx), Path("last_event_preset.json"), p);
}

Expected<Preset> ServerStore::LoadLastPreset() const {
  // Decoding starts from the store's pre-typed preset instead of a blank one, so the starting
  // value decides what the file's keys are decoded into.
  Preset p = store_->PreTypedPreset();
  ORVALO_TRY(store_->DecodeFile(Path("last_event_preset.json"), p));
  return p;
}

Status ServerStore::ClearLastPreset(const Context& ctx) {
  auto st = store_->DeleteFile(audit::WithAuditExclusion(ctx), Path("last_event_preset.json"));
  // Clearing is repeatable: a preset that is already gone counts as cleared, while other errors
  // are passed on.
  if (!st && st.error().Is(ErrFileNotFound)) return Ok();
  return st;
}

Status ServerStore::SetServerMeta(const Context& ctx, std::string_view key, record::Ref value) {
  return store_->EncodeFile(audit::WithActionf(ctx, "Save server meta key: {}", key),
                            Path(fmt::format("meta/{}.json", key)), value);
}

Status ServerStore::GetServerMeta(std::string_view key, record::Ref value) const {
  auto st = store_->DecodeFile(Path(fmt::format("meta/{}.json", key)), value);
  // A missing key gets its own error, so callers can tell "not set" from a failed read or a
  // malformed file.
  if (!st && st.error().Is(ErrFileNotFound)) return Unexpected(ErrValueNotSet);
  return st;
}

Status ServerStore::DeleteSelf(const Context& ctx) {
  // The folder is named without a trailing slash; deleting server 3 must still leave server_30
  // alone.
  return store_->DeleteDir(ctx, fmt::format("servers/server_{}", server_id_));
}

}  // namespace orvalo
