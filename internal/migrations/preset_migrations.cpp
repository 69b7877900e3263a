// Presets: the search index, per-server schedules and the default preset; and
// the import of the legacy audit log.

#include <nlohmann/json.hpp>

#include "internal/migrations/grants.h"
#include "internal/migrations/manager_migrations.h"
#include "orvalo/config_record.h"

namespace orvalo::migrations {
namespace {

// One record of the legacy audit.json.
struct LegacyAuditEntry {
  std::string User;
  std::string UserGroup;
  std::string Action;
  std::string Method;
  std::string URL;
  std::string RemoteAddr;
  std::string UserAgent;
  orvalo::Time Time;
};
ORVALO_RECORD(LegacyAuditEntry, ORVALO_FIELD(User), ORVALO_FIELD(UserGroup), ORVALO_FIELD(Action),
              ORVALO_FIELD(Method), ORVALO_FIELD(URL), ORVALO_FIELD(RemoteAddr), ORVALO_FIELD(UserAgent),
              ORVALO_FIELD(Time));

constexpr std::string_view kLegacyAuditFile = "audit.json";

}  // namespace

// Works on the process's current environment, not on the store, game or servers handed in; they
// are there only to fit the signature the migrations share.
Status RebuildSearchIndex(const Context&, ManagerStore&, GameDetails&, const Servers&) {
  CurrentEnvironment().RebuildAllIndices();
  return Ok();
}

// Turns each preset's flat schedule fields into an entry of Schedules. The first failed save ends
// the run, and presets saved before it stay converted.
Status MigrateScheduledEvents(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  auto presets = store.ListPresets();
  if (!presets) return Unexpected(presets.error());
  for (Preset& p : *presets) {
    if (p.ScheduleEnabled) {
      PresetSchedule s;
      s.ScheduledTime = p.ScheduledTime;
      s.InitialScheduledTime = p.InitialScheduledTime;
      s.RecurrenceEnabled = p.RecurrenceEnabled;
      s.RecurrenceRuleBase = p.RecurrenceRuleBase;
      s.RecurrenceRule = p.RecurrenceRule;
      // Replaces the whole map with a single entry under key 0, so running this again on the same
      // preset gives the same schedules.
      p.Schedules = {{0, s}};
    }
    ORVALO_TRY(store.UpsertPreset(ctx, p));
  }
  return Ok();
}

Status ImportAuditEntries(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  std::vector<LegacyAuditEntry> legacy;
  auto st = store.DecodeFile(kLegacyAuditFile, legacy);
  if (!st) {
    // No legacy file means there is nothing to import, which counts as success. Other read or
    // decode errors go back to the caller and the file stays.
    if (st.error().Is(ErrFileNotFound)) return Ok();
    return st;
  }
  for (const LegacyAuditEntry& l : legacy) {
    audit::LogEntry e;
    e.Time = l.Time;
    e.Action = l.Action;
    // The old record offers just a user name for the actor, so the other two fields get fixed
    // values.
    e.Actor = audit::Actor{"", l.User, false};
    e.Target = l.URL;
    e.NetInfo = audit::NetInfo{l.Method, l.URL, l.RemoteAddr, l.UserAgent};
    ORVALO_TRY(store.AddAuditEntry(ctx, e));
  }
  // Deleted only once every entry is stored; a failed add returns earlier and keeps the source
  // file.
  return store.DeleteFile(ctx, kLegacyAuditFile);
}

Status AddDefaultPreset(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers&) {
  Preset p = NewPreset("Default Preset");
  p.ID = Uuid();
  ConfigFile payload = game.DefaultPreset();
  p.Data = RecordOf(payload.Data.get());  // the game's own record, in its key order
  // Fallback for a game whose data yields no record value: its JSON form is stored instead.
  if (!p.Data.HasValue() && payload.Data) p.Data = record::Any::Of(payload.Data->ToJSON());
  ORVALO_TRY(store.UpsertPreset(ctx, p));
  // Reached only when the preset has been saved.
  return GrantToGroupsHolding(ctx, store, {"gridwarden.server-options.edit"}, {"gridwarden.preset.edit-default"},
                              false);
}

}  // namespace orvalo::migrations
