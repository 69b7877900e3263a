#pragma once
// Data migrations: numbered steps that bring a data directory forward, each run
// once per directory. One ordered registry holds the manager's list and then the
// game's; the stored counts ("manager_versions") say how much of each list has run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/game.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"
#include "orvalo/store_server.h"

namespace orvalo {
struct ServerAccountOptions;
}

namespace orvalo::migrations {

// The loaded servers, in the fleet's order, as the migrations reach them.
using Servers = std::vector<std::shared_ptr<ServerStore>>;

// The type of the manager's own migrations.
inline const orvalo::MigrationType kManagerMigrationType{"Gridwarden"};

inline constexpr std::string_view kVersionsKey = "manager_versions";
inline constexpr std::string_view kInternalActor = "Migration";

class Migration {
 public:
  virtual ~Migration() = default;
  // The context carries the audit actor and, for a named migration, its action.
  virtual Status Migrate(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers) = 0;
  virtual orvalo::MigrationType MigrationType() const = 0;
  // May be empty: then nothing is logged and no action is set.
  virtual std::string String() const = 0;
};
using MigrationPtr = std::shared_ptr<Migration>;

// A migration made of a name and a function.
class FuncMigration : public Migration {
 public:
  using Func = std::function<Status(const Context&, ManagerStore&, GameDetails&, const Servers&)>;
  FuncMigration(orvalo::MigrationType type, std::string name, Func f)
      : type_(std::move(type)), name_(std::move(name)), f_(std::move(f)) {}
  Status Migrate(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers) override {
    return f_ ? f_(ctx, store, game, servers) : Ok();
  }
  orvalo::MigrationType MigrationType() const override { return type_; }
  std::string String() const override { return name_; }

 private:
  orvalo::MigrationType type_;
  std::string name_;
  Func f_;
};

// How many migrations of each list have been applied (counts, not numbers).
struct StoreVersions {
  int64_t StoreVersion = 0;
  int64_t GameVersion = 0;
  int64_t ChampionshipVersion = 0;
  bool operator==(const StoreVersions&) const = default;
};
ORVALO_RECORD_EXTERN(StoreVersions, ORVALO_FIELD(StoreVersion), ORVALO_FIELD(GameVersion), ORVALO_FIELD(ChampionshipVersion));

// The meta values the counts live in: meta/<key>.json of the data directory.
class MetaStore {
 public:
  virtual ~MetaStore() = default;
  // key is the whole file key, e.g. "meta/version.json".
  virtual Status DeleteFile(const Context& ctx, std::string_view key) = 0;
  // Fails with ErrValueNotSet when the value is absent.
  virtual Status GetMeta(std::string_view key, record::Ref value) const = 0;
  virtual Status SetMeta(const Context& ctx, std::string_view key, record::Ref value) = 0;
};

// ManagerStore seen as a MetaStore.
class ManagerMetaStore : public MetaStore {
 public:
  explicit ManagerMetaStore(ManagerStore& store) : store_(store) {}
  Status DeleteFile(const Context& ctx, std::string_view key) override { return store_.DeleteFile(ctx, key); }
  Status GetMeta(std::string_view key, record::Ref value) const override { return store_.GetMeta(key, value); }
  Status SetMeta(const Context& ctx, std::string_view key, record::Ref value) override {
    return store_.SetMeta(ctx, key, value);
  }

 private:
  ManagerStore& store_;
};

// ---- Registry ----

// Appends to the process-wide list. The manager's 28 migrations are always in
// front; a game registers its own list once, before Migrate runs.
void RegisterMigration(MigrationPtr m);
// The whole registry in order: the manager's list, then whatever was registered.
std::vector<MigrationPtr> RegisteredMigrations();
// The registered migrations of one type, in registration order.
std::vector<MigrationPtr> GetMigrations(const orvalo::MigrationType& type);
std::vector<MigrationPtr> GetMigrations(const std::vector<MigrationPtr>& all, const orvalo::MigrationType& type);

// ---- Running ----

// Reads "manager_versions"; when absent, first moves the legacy single values
// ("version", "game_migration_version", "championship_migration_version") into it.
Expected<StoreVersions> GetMigrationVersions(const Context& ctx, MetaStore& meta);

// Runs every pending migration of the manager and then of the game, as the
// internal actor "Migration". The count of a list is raised and saved after each
// migration that succeeds, so a failure leaves the completed ones counted and the
// next start begins with the failed one.
Status Migrate(ManagerStore& store, GameDetails& game, const Servers& servers);
// The same over an explicit registry.
Status Migrate(ManagerStore& store, GameDetails& game, const Servers& servers, const std::vector<MigrationPtr>& all);

// Applies change to every listed preset (saved with UpsertPreset) and to every
// server's last preset (saved with UpsertLastPreset). A preset whose payload is not
// a Payload is skipped with a warning; the first error is returned.
Status MigrateAllPresetsErased(const Context& ctx, ManagerStore& store, const Servers& servers,
                               const std::function<Expected<bool>(Preset&)>& change);

template <typename Payload>
Status MigrateAllPresets(const Context& ctx, ManagerStore& store, const Servers& servers,
                         const std::function<Status(Preset&, Payload&)>& change) {
  return MigrateAllPresetsErased(ctx, store, servers, [&](Preset& p) -> Expected<bool> {
    Payload* data = p.Data.Get<Payload>();
    if (data == nullptr) return false;
    ORVALO_TRY(change(p, *data));
    return true;
  });
}

// ---- What the migrations need of packages outside the store ----

struct PermissionInfo {
  std::string Key;
  int Type = 0;  // 0 read, 1 write, 2 delete, 3 admin
};

struct Environment {
  // Every registered key of the active namespaces, with its type.
  std::function<std::vector<PermissionInfo>()> ListPermissions;
  // Whether a key's namespace is switched on.
  std::function<bool(std::string_view ns)> IsNamespaceActive;
  // Rebuilds every search index opened so far.
  std::function<void()> RebuildAllIndices;
  // The process-wide open-access record: read before and set after the first
  // migration opens access.
  std::function<ServerAccountOptions()> GetServerAccountOptions;
  std::function<void(const ServerAccountOptions&)> SetServerAccountOptions;
};

// The namespaces switched on in this build.
const std::vector<std::string>& BuildNamespaces();

// Replaces the environment; members left empty keep their defaults (no keys
// listed, the build's namespaces active, no search indices, a local open-access record).
void SetEnvironment(Environment env);
const Environment& CurrentEnvironment();

}  // namespace orvalo::migrations
