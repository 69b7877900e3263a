#pragma once
// ServerStore: one server's records in servers/server_<n>/, with fixed answers for
// files that do not exist yet. Every ManagerStore operation stays reachable.

#include <memory>
#include <string>
#include <string_view>

#include "orvalo/notifications_record.h"
#include "orvalo/per_server_options_record.h"
#include "orvalo/store_manager.h"

namespace orvalo {

// The answers for a server without these files.
PerServerOptions DefaultPerServerOptions();
DiscordNotificationOptions DefaultNotificationOptions();

class ServerStore {
 public:
  ServerStore(std::shared_ptr<ManagerStore> store, int server_id);

  ManagerStore& Manager() const { return *store_; }
  ManagerStore* operator->() const { return store_.get(); }
  int ServerID() const { return server_id_; }
  // servers/server_<n>/<name>
  std::string Path(std::string_view name) const;

  // Decodes serverOptions.json over the caller's value (the game's defaults); an
  // absent file leaves it untouched and succeeds.
  Status LoadServerOptions(record::Ref value) const;
  template <typename T>
  Status LoadServerOptions(T& value) const {
    return LoadServerOptions(record::Ref::Of(value));
  }
  Status UpsertServerOptions(const Context& ctx, record::Ref value);
  template <typename T>
  Status UpsertServerOptions(const Context& ctx, const T& value) {
    return UpsertServerOptions(ctx, record::Ref::Of(value));
  }

  Expected<PerServerOptions> LoadPerServerOptions() const;
  Status UpsertPerServerOptions(const Context& ctx, const PerServerOptions& o);

  Expected<DiscordNotificationOptions> GetNotificationOptions() const;
  Status SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o);

  // Never audited.
  Status UpsertLastPreset(const Context& ctx, const Preset& p);
  // The absent file gives ErrFileNotFound.
  Expected<Preset> LoadLastPreset() const;
  Status ClearLastPreset(const Context& ctx);

  Status SetServerMeta(const Context& ctx, std::string_view key, record::Ref value);
  template <typename T>
  Status SetServerMeta(const Context& ctx, std::string_view key, const T& value) {
    return SetServerMeta(ctx, key, record::Ref::Of(value));
  }
  Status GetServerMeta(std::string_view key, record::Ref value) const;
  template <typename T>
  Status GetServerMeta(std::string_view key, T& value) const {
    return GetServerMeta(key, record::Ref::Of(value));
  }

  // Erases the whole folder with one audit entry "Delete directory".
  Status DeleteSelf(const Context& ctx);

 private:
  std::shared_ptr<ManagerStore> store_;
  int server_id_;
};

std::shared_ptr<ServerStore> NewServerStore(std::shared_ptr<ManagerStore> store, int server_id);

}  // namespace orvalo
