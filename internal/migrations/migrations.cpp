/*
 * Brings a data directory forward by running the migrations that lie past the stored count of
 * their list. Migrate reads the counts, folding older single-value files into one record if
 * needed, then works through the manager's list and the game's list, saving the counts as it goes.
 * Both lists are picked by type from one process-wide registry, so a game has to register before
 * Migrate takes its copy. A separate helper applies one change to the listed presets and the
 * servers' last presets. Registry and environment each have their own mutex.
 */
#include "internal/migrations/migrations.h"

#include <mutex>

#include "internal/migrations/manager_migrations.h"
#include "libs/audit/audit.h"
#include "orvalo/accounts_record.h"
#include "pkg/logging/logging.h"

namespace orvalo::migrations {
namespace {

// Callers of Registry() hold this, because Registry() takes no lock itself.
std::mutex g_registry_mu;

std::vector<MigrationPtr>& Registry() {
  // Built on first use rather than by static initialisers, so that the manager's
  // list is in front whatever order the libraries are linked in.
  static std::vector<MigrationPtr> registry = ManagerMigrations();
  return registry;
}

std::mutex g_env_mu;
Environment& Env() {
  static Environment env;
  return env;
}

// Fills the empty members, so that a caller can invoke any of them without testing it first.
Environment WithDefaults(Environment env) {
  if (!env.ListPermissions) env.ListPermissions = [] { return std::vector<PermissionInfo>{}; };
  if (!env.IsNamespaceActive) {
    env.IsNamespaceActive = [](std::string_view ns) {
      for (const std::string& n : BuildNamespaces()) {
        if (n == ns) return true;
      }
      return false;
    };
  }
  if (!env.RebuildAllIndices) env.RebuildAllIndices = [] {};
  // Getter and setter are replaced as a pair even if one was supplied: both have to work on the
  // same shared record, or a value that was set would not be read back.
  if (!env.GetServerAccountOptions || !env.SetServerAccountOptions) {
    auto local = std::make_shared<ServerAccountOptions>();
    env.GetServerAccountOptions = [local] { return *local; };
    env.SetServerAccountOptions = [local](const ServerAccountOptions& o) { *local = o; };
  }
  return env;
}

// The order is that of the fields of StoreVersions, which MoveLegacyVersions fills by position.
constexpr std::string_view kLegacyKeys[] = {"version", "game_migration_version", "championship_migration_version"};

Status MoveLegacyVersions(const Context& ctx, MetaStore& meta) {
  logging::Infof("Running Migration: Move migration version to one file");
  int64_t counts[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; i++) {
    auto st = meta.GetMeta(kLegacyKeys[i], record::Ref::Of(counts[i]));
    if (!st) {
      if (!st.error().Is(ErrValueNotSet)) return st;
      counts[i] = 0;
    }
  }
  // Files holding 5, 2 and 4 give {5, 2, 4}; an absent one counts as 0. The combined record is
  // written before the old files are deleted, so an interruption in between loses no count.
  StoreVersions v{counts[0], counts[1], counts[2]};
  ORVALO_TRY(meta.SetMeta(ctx, kVersionsKey, record::Ref::Of(v)));
  for (std::string_view key : kLegacyKeys) {
    auto st = meta.DeleteFile(ctx, fmt::format("meta/{}.json", key));
    if (!st && !st.error().Is(ErrFileNotFound)) return st;
  }
  return Ok();
}

// Runs one list from count, saving the raised count after every success.
Status RunList(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers,
               const std::vector<MigrationPtr>& list, std::string_view kind, StoreVersions& versions,
               int64_t StoreVersions::*count) {
  // The count doubles as the index of the next migration: with 9 stored and 11 in the list, k
  // starts at 9 and the tenth and eleventh run. A negative count starts at 0, and one past the end
  // runs nothing.
  for (size_t k = size_t(std::max<int64_t>(0, versions.*count)); k < list.size(); k++) {
    const MigrationPtr& m = list[k];
    Context mctx = ctx;
    std::string name = m->String();
    if (!name.empty()) {
      logging::Infof("Running {} Migration: {}", kind, name);
      mctx = audit::WithActionf(ctx, "Migration: {}", name);
    }
    ORVALO_TRY(m->Migrate(mctx, store, game, servers));
    versions.*count = int64_t(k) + 1;
    // Saved with ctx, not mctx, so the migration's name does not become the action of this write.
    // The whole record is written, which keeps the other counts in place.
    ORVALO_TRY(store.SetMeta(ctx, kVersionsKey, versions));
  }
  return Ok();
}

}  // namespace

void RegisterMigration(MigrationPtr m) {
  std::lock_guard lock(g_registry_mu);
  Registry().push_back(std::move(m));
}

std::vector<MigrationPtr> RegisteredMigrations() {
  std::lock_guard lock(g_registry_mu);
  return Registry();
}

// Keeps the relative order, which the stored counts rely on: a count of 5 means the first five
// entries of this result, so inserting or removing an earlier entry shifts which ones are pending.
std::vector<MigrationPtr> GetMigrations(const std::vector<MigrationPtr>& all, const orvalo::MigrationType& type) {
  std::vector<MigrationPtr> out;
  for (const MigrationPtr& m : all) {
    if (m->MigrationType() == type) out.push_back(m);
  }
  return out;
}

std::vector<MigrationPtr> GetMigrations(const orvalo::MigrationType& type) {
  return GetMigrations(RegisteredMigrations(), type);
}

Expected<StoreVersions> GetMigrationVersions(const Context& ctx, MetaStore& meta) {
  StoreVersions v;
  auto st = meta.GetMeta(kVersionsKey, record::Ref::Of(v));
  if (st) return v;
  // An unreadable record must not pass for an absent one, or the counts would be rebuilt from the
  // legacy values.
  if (!st.error().Is(ErrValueNotSet)) return Unexpected(st.error());
  ORVALO_TRY(MoveLegacyVersions(ctx, meta));
  StoreVersions again;
  ORVALO_TRY(meta.GetMeta(kVersionsKey, record::Ref::Of(again)));
  return again;
}

Status Migrate(ManagerStore& store, GameDetails& game, const Servers& servers) {
  return Migrate(store, game, servers, RegisteredMigrations());
}

Status Migrate(ManagerStore& store, GameDetails& game, const Servers& servers, const std::vector<MigrationPtr>& all) {
  Context ctx = audit::WithInternalActor(Context::Background(), std::string(kInternalActor));
  ManagerMetaStore meta(store);
  auto read = GetMigrationVersions(ctx, meta);
  if (!read) return Unexpected(read.error());
  StoreVersions versions = *read;

  auto manager = GetMigrations(all, kManagerMigrationType);
  ORVALO_TRY(RunList(ctx, store, game, servers, manager, "Manager", versions, &StoreVersions::StoreVersion));
  auto own = GetMigrations(all, game.MigrationType());
  ORVALO_TRY(RunList(ctx, store, game, servers, own, "Game", versions, &StoreVersions::GameVersion));

  // Also lowers a stored count above the list's length.
  versions.StoreVersion = int64_t(manager.size());
  versions.GameVersion = int64_t(own.size());
  // ChampionshipVersion goes back as it was read, since no list is run against it here.
  return store.SetMeta(ctx, kVersionsKey, versions);
}

Status MigrateAllPresetsErased(const Context& ctx, ManagerStore& store, const Servers& servers,
                               const std::function<Expected<bool>(Preset&)>& change) {
  auto presets = store.ListPresets();
  if (!presets) return Unexpected(presets.error());
  for (Preset& p : *presets) {
    auto changed = change(p);
    if (!changed) return Unexpected(changed.error());
    if (!*changed) {
      logging::WithField("id", p.ID.String()).Warnf("Preset has no event data of the game's type, skipping it");
      continue;
    }
    ORVALO_TRY(store.UpsertPreset(ctx, p));
  }
  for (const auto& server : servers) {
    auto last = server->LoadLastPreset();
    if (!last) {
      // A server without a last preset is normal and passes silently; other load errors are logged
      // and cost just this server, unlike an error from change, which ends the run.
      if (!last.error().Is(ErrFileNotFound)) {
        logging::WithError(last.error()).Warnf("Could not load last preset of server {}, skipping it", server->ServerID());
      }
      continue;
    }
    auto changed = change(*last);
    if (!changed) return Unexpected(changed.error());
    if (!*changed) {
      logging::Warnf("Last preset of server {} has no event data of the game's type, skipping it", server->ServerID());
      continue;
    }
    ORVALO_TRY(server->UpsertLastPreset(ctx, *last));
  }
  return Ok();
}

const std::vector<std::string>& BuildNamespaces() {
  static const std::vector<std::string> ns = {"gridwarden",     "multi-server", "assetto-corsa-evo",
                                              "results",        "championships", "autofill-entrants"};
  return ns;
}

void SetEnvironment(Environment env) {
  std::lock_guard lock(g_env_mu);
  Env() = WithDefaults(std::move(env));
}

const Environment& CurrentEnvironment() {
  std::lock_guard lock(g_env_mu);
  // WithDefaults leaves ListPermissions set, so an empty one means that no environment has been
  // installed yet.
  if (!Env().ListPermissions) Env() = WithDefaults(Environment{});
  return Env();
}

ORVALO_RECORD_DEFINE(StoreVersions);

}  // namespace orvalo::migrations
