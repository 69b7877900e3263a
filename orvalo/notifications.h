#pragma once
// One server's Discord notifications. Only the options are handled here for now;
// sending comes with the notification subsystem, behind these same calls.

#include <memory>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/game.h"
#include "orvalo/notifications_record.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_server.h"

namespace orvalo {

class NotificationManager {
 public:
  NotificationManager(std::shared_ptr<ServerStore> store, std::shared_ptr<GameServer> game);

  // The server's stored options (defaults when it has none).
  Expected<DiscordNotificationOptions> GetNotificationOptions() const;
  Status SetNotificationOptions(const Context& ctx, const DiscordNotificationOptions& o);

  // Seams: succeed without sending until Discord sending lands.
  Status OnPresetStart(const Preset& preset);
  Status OnQuickEventStart(const Preset& preset);

  const std::shared_ptr<ServerStore>& Store() const { return store_; }

 private:
  std::shared_ptr<ServerStore> store_;
  std::shared_ptr<GameServer> game_;
};

std::shared_ptr<NotificationManager> NewNotificationManager(std::shared_ptr<ServerStore> store,
                                                            std::shared_ptr<GameServer> game);

}  // namespace orvalo
