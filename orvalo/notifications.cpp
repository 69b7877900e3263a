#include "orvalo/notifications.h"

namespace orvalo {

NotificationManager::NotificationManager(std::shared_ptr<ServerStore> store, std::shared_ptr<GameServer> game)
    : store_(std::move(store)), game_(std::move(game)) {}

Expected<DiscordNotificationOptions> NotificationManager::GetNotificationOptions() const {
  return store_->GetNotificationOptions();
}

Status NotificationManager::SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o) {
  return store_->SetNotificationOptions(ctx, o);
}

Status NotificationManager::OnPresetStart(const Preset&) { return Ok(); }

Status NotificationManager::OnQuickEventStart(const Preset&) { return Ok(); }

std::shared_ptr<NotificationManager> NewNotificationManager(std::shared_ptr<ServerStore> store,
                                                            std::shared_ptr<GameServer> game) {
  return std::make_shared<NotificationManager>(std::move(store), std::move(game));
}

}  // namespace orvalo
